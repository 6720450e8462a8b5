/*
 * Exercises ParameterParser with command-line, JSON and YAML input and pins its results down to
 * the exact error and warning texts. A test fills a fresh parser through a load helper or add,
 * reads values with get by key text or by name digest, and then asks unreadKeys or checkUnused
 * what is left. A read marks its key, so the order of load, read and check matters. Command-line
 * and JSON values are texts converted by the parser's own rules, while YAML values go through the
 * YAML library, which is why the same text can give different results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "parameters/parameter_parser.hpp"
#include "tests/error_text.hpp"
#include "tests/parameters/argument_vector.hpp"

namespace {

using kelvaro::ParameterParser;
using kelvaro::parameterNameDigest;
using kelvaro::test::errorText;
using StringList = std::vector<std::string>;

// loadCommandLine skips the first entry as the program name, yet the tests pass only real
// arguments and expect them all to be read. argvOf therefore has to supply that leading entry, and
// argc is taken from the finished vector and not from args.
void loadArgs(ParameterParser &parser, const StringList &args) {
    const std::vector<const char *> argv = kelvaro::test::argvOf(args);
    parser.loadCommandLine(static_cast<int>(argv.size()), argv.data());
}

void loadYamlText(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.loadYaml(stream);
}

void loadJsonText(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.loadJson(stream);
}

// The brackets keep the keys apart and visible: two keys give \"[alpha][beta]\", one key with a
// blank gives \"[a b]\", and even a key without characters would show as \"[]\". An empty result
// thus means that no key is left unread.
std::string unreadJoined(const ParameterParser &parser) {
    std::string out;
    for (const std::string &key : parser.unreadKeys()) out += "[" + key + "]";
    return out;
}

// The rows show how an argument is cut: the leading dashes go, one to three of them here, and the
// first '=' ends the key. So \"-k=x=y\" gives key k with value \"x=y\", and a missing '=' gives
// the same empty value as \"-a=\". Blanks stay part of the key.
TEST(ParameterParserCommandLine, ArgumentFormsGiveKeyAndValueText) {
    struct Case {
        std::string argument, key, value;
    };
    const Case cases[] = {
        {"-a", "a", ""},
        {"-a=", "a", ""},
        {"--a=", "a", ""},
        {"-a=1", "a", "1"},
        {"--a=1", "a", "1"},
        {"---a=1", "a", "1"},
        {"-k=x=y", "k", "x=y"},
        {"-=x", "", "x"},
        {"-a b", "a b", ""},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        loadArgs(parser, {c.argument});
        // get throws for an unknown key, so the test stops here with the argument in its message
        // instead. Reading the value on the next line is what marks the key, which lets the last
        // check expect nothing unread.
        ASSERT_TRUE(parser.has(c.key)) << c.argument;
        EXPECT_EQ(c.value, parser.get<std::string>(c.key)) << c.argument;
        EXPECT_EQ("", unreadJoined(parser)) << c.argument;
    }
}

// An argument needs at least one dash and something behind the dashes. \"-=x\" from the table
// above passes because the '=' follows the dash, while \"-\" and \"--\" have nothing to read. The
// message repeats the argument as given, dashes included.
TEST(ParameterParserCommandLine, MalformedArgumentsFail) {
    for (const std::string argument : {"a=1", "-", "--", "", "a"}) {
        ParameterParser parser;
        EXPECT_EQ("invalid parameter " + argument,
            errorText<std::runtime_error>([&] { loadArgs(parser, {argument}); }));
    }
}

TEST(ParameterParserCommandLine, ProgramNameOnlyOrNothingAddsNothing) {
    ParameterParser parser;
    // With a count of 0 or 1 the array is not looked at, so a null pointer is accepted. The third
    // call shows the reason: the entry at index 0 is the program name, and even a well-formed
    // \"-a=1\" there is not taken as a parameter.
    parser.loadCommandLine(0, nullptr);
    parser.loadCommandLine(1, nullptr);
    const char *const argv[] = {"-a=1"};
    parser.loadCommandLine(1, argv);
    EXPECT_FALSE(parser.has("a"));
    EXPECT_NO_THROW(parser.checkUnused());
}

TEST(ParameterParserCommandLine, EmptyKeyIsReportedUnused) {
    ParameterParser parser;
    loadArgs(parser, {"-=x"});
    // A key without characters is stored and still counts as unread. Its name adds nothing to the
    // message, so the text ends right after the colon and the blank.
    EXPECT_EQ("invalid parameter(s): ", errorText<std::runtime_error>([&] { parser.checkUnused(); }));
}

// The flag works from its own place onwards: put first, it lets the second -a replace the first,
// giving 2; put last, it comes too late and the repeat has already failed. When it takes effect it
// is consumed and not listed as unread. The error names the key with one dash, even if the repeat
// was written \"--a\".
TEST(ParameterParserCommandLine, DuplicateKeys) {
    struct Case {
        StringList args;
        std::string error;    // empty: loads
        std::string aValue;   // when it loads
        std::string unread;
    };
    const Case cases[] = {
        {{"-a=1", "-a=2"}, "Got parameter `-a` multiple times.", "", ""},
        {{"-a=1", "--a"}, "Got parameter `-a` multiple times.", "", ""},
        {{"-allowDuplicateParameters", "-a=1", "-a=2"}, "", "2", ""},
        {{"-allowDuplicateParameters=true", "-a=1", "-a=2"}, "", "2", ""},
        {{"-a=1", "-a=2", "-allowDuplicateParameters"}, "Got parameter `-a` multiple times.", "", ""},
        // Only "" and "true" switch the flag on; other texts are an ordinary key.
        {{"-allowDuplicateParameters=false", "-a=1"}, "", "1", "[allowDuplicateParameters]"},
        {{"-allowDuplicateParameters=false", "-allowDuplicateParameters=false"},
            "Got parameter `-allowDuplicateParameters` multiple times.", "", ""},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        // errorText gives \"<no exception>\" when nothing is thrown, so a single string serves
        // both the failing and the loading rows.
        const std::string error =
            errorText<std::invalid_argument>([&] { loadArgs(parser, c.args); });
        if (!c.error.empty()) {
            EXPECT_EQ(c.error, error) << c.args.front();
            continue;
        }
        EXPECT_EQ("<no exception>", error) << c.args.front();
        // This read has to come before the check of unread keys, which would otherwise list [a] in
        // the rows that load.
        EXPECT_EQ(c.aValue, parser.get<std::string>("a")) << c.args.front();
        EXPECT_EQ(c.unread, unreadJoined(parser)) << c.args.front();
    }
}

// Both spellings are loaded into one parser without a duplicate error, and each digest leads to
// its own value. A lookup that folded case would either refuse the second argument or find FOO.
TEST(ParameterParserCommandLine, KeysAreCaseSensitiveWithTheirOwnDigests) {
    ParameterParser parser;
    loadArgs(parser, {"-Foo=1", "-foo=2"});
    EXPECT_NE(parameterNameDigest("Foo"), parameterNameDigest("foo"));
    EXPECT_EQ(1, parser.get<int>(parameterNameDigest("Foo")));
    EXPECT_EQ(2, parser.get<int>(parameterNameDigest("foo")));
    EXPECT_FALSE(parser.has("FOO"));
    EXPECT_FALSE(parser.has(parameterNameDigest("FOO")));
}

TEST(ParameterNameDigest, SaltedDigestOfExactText) {
    EXPECT_TRUE(kelvaro::digestMatches(parameterNameDigest("useSlam"), "useSlam"));
    // Nothing is trimmed or folded, and the salt keeps it from being a plain hash.
    for (const std::string other : {"useslam", " useSlam", "useSlam ", "slam.useSlam", ""}) {
        EXPECT_FALSE(kelvaro::digestMatches(parameterNameDigest("useSlam"), other)) << other;
    }
    const kelvaro::ParameterNameDigest emptyPlainSha256 = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c,
        0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93,
        0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_NE(emptyPlainSha256, parameterNameDigest(""));
}

// The steps depend on their order. The presence checks and keyForDigest come first, and the unread
// list in the middle still names both keys; only the two get calls after it empty the list. Those
// reads go by digest, so a read by digest marks the key just as a read by name does.
TEST(ParameterParserReads, DigestLookupAndPresence) {
    ParameterParser parser;
    loadArgs(parser, {"-alpha=3", "-beta"});
    EXPECT_TRUE(parser.has(parameterNameDigest("alpha")));
    EXPECT_TRUE(parser.has(parameterNameDigest("beta")));
    EXPECT_FALSE(parser.has(parameterNameDigest("gamma")));
    EXPECT_EQ("alpha", parser.keyForDigest(parameterNameDigest("alpha")).value_or("<none>"));
    EXPECT_FALSE(parser.keyForDigest(parameterNameDigest("gamma")).has_value());
    // Presence checks do not count as reads.
    EXPECT_EQ("[alpha][beta]", unreadJoined(parser));
    EXPECT_EQ(3u, parser.get<unsigned>(parameterNameDigest("alpha")));
    EXPECT_TRUE(parser.get<bool>(parameterNameDigest("beta")));
    EXPECT_EQ("", unreadJoined(parser));
    EXPECT_EQ("key gamma not found",
        errorText<std::runtime_error>([&] { parser.get<int>("gamma"); }));
    // A digest that matches no key gives the parser no name to quote, so only the exception type
    // is checked here, unlike the exact text for the lookup by name above.
    EXPECT_THROW(parser.get<int>(parameterNameDigest("gamma")), std::runtime_error);
}

// Reads of one value text as each type: the value or the exact failure text.
TEST(ParameterParserReads, TypedConversionsOfValueTexts) {
    struct Case {
        std::string text;
        std::function<std::string(ParameterParser &)> read;
        std::string expected; // the read value printed, or the failure text
    };
    const auto asInt = [](ParameterParser &p) { return std::to_string(p.get<int>("k")); };
    const auto asUnsigned = [](ParameterParser &p) { return std::to_string(p.get<unsigned>("k")); };
    // A stream prints 0.5 as \"0.5\" and 1000 as \"1000\"; std::to_string would pad them to six
    // decimals, and the expected texts would have to follow.
    const auto asFloat = [](ParameterParser &p) {
        std::ostringstream s;
        s << p.get<float>("k");
        return s.str();
    };
    const auto asDouble = [](ParameterParser &p) {
        std::ostringstream s;
        s << p.get<double>("k");
        return s.str();
    };
    const auto asBool = [](ParameterParser &p) {
        return std::string(p.get<bool>("k") ? "true" : "false");
    };
    const auto asString = [](ParameterParser &p) { return "[" + p.get<std::string>("k") + "]"; };
    // Integers are read up to the first character that does not fit, so \"1e3\" is 1 as an int but
    // 1000 as a float. 2147483648 is one above the largest 32-bit int and fails. The unsigned rows
    // behave like an int read followed by a conversion: -1 becomes 4294967295, while 3000000000 is
    // refused although an unsigned could hold it. Only the exact lower-case words, or no text at
    // all, are booleans.
    const Case cases[] = {
        {"12", asInt, "12"},
        // Text after the number is not read (and a warning says so).
        {"12abc", asInt, "12"},
        {"1.5", asInt, "1"},
        {"1e3", asInt, "1"},
        {" 7", asInt, "7"},
        {"7 ", asInt, "7"},
        {"-2147483648", asInt, "-2147483648"},
        {"+5", asInt, "5"},
        {"abc", asInt, "invalid integer value for k: abc"},
        {"", asInt, "invalid integer value for k: "},
        {"2147483648", asInt, "invalid integer value for k: 2147483648"},
        {"99999999999999999999", asInt, "invalid integer value for k: 99999999999999999999"},
        {"-1", asUnsigned, "4294967295"},
        {"3000000000", asUnsigned, "invalid unsigned value for k: 3000000000"},
        {"x", asUnsigned, "invalid unsigned value for k: x"},
        {"0.5", asFloat, "0.5"},
        {"1e3x", asFloat, "1000"},
        {"1e3", asFloat, "1000"},
        {"0,5", asDouble, "0"},
        {"0.5 m", asDouble, "0.5"},
        {"0.5\t", asDouble, "0.5"},
        {"1e60", asFloat, "invalid float value for k: 1e60"},
        {".", asFloat, "invalid float value for k: ."},
        {"0.25", asDouble, "0.25"},
        {"1e400", asDouble, "invalid double value for k: 1e400"},
        {"nan", asDouble, "invalid double value for k: nan"},
        {"inf", asDouble, "invalid double value for k: inf"},
        {"-INFINITY", asFloat, "invalid float value for k: -INFINITY"},
        {"", asBool, "true"},
        {"true", asBool, "true"},
        {"false", asBool, "false"},
        {"TRUE", asBool, "invalid boolean value for k: TRUE"},
        {"1", asBool, "invalid boolean value for k: 1"},
        {"", asString, "[]"},
        {" a b ", asString, "[ a b ]"},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        loadArgs(parser, {"-k=" + c.text});
        std::string result;
        try {
            result = c.read(parser);
        } catch (const std::invalid_argument &e) {
            // The failure text goes into the same variable as a read value, so one comparison
            // covers both outcomes. An exception of another type is not caught here and fails the
            // test.
            result = e.what();
        }
        EXPECT_EQ(c.expected, result) << "text '" << c.text << "'";
        // A read marks the key read even when its conversion fails.
        EXPECT_NO_THROW(parser.checkUnused()) << c.text;
    }
}

TEST(ParameterParserReads, TextAfterANumberIsNamedInAWarning) {
    // "0,5" or "1.5" for an integer reads only the leading number; the user
    // hears which key and what was read.
    struct Case {
        std::string text;
        bool integer;
        std::string warningPart;
    };
    const Case cases[] = {
        {"1.5", true, "the value `1.5` of k is read as 1: `.5` after the number is not read"},
        {"0,5", false, "the value `0,5` of k is read as 0: `,5` after the number is not read"},
        {"2 ", true, ""},
        {"0.25", false, ""},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        parser.add("k", c.text);
        // The value is added before the capture starts, so the captured text is what the read
        // itself prints. The capture has to be ended by GetCapturedStderr in each pass, since the
        // test library allows only one at a time.
        testing::internal::CaptureStderr();
        if (c.integer) {
            parser.get<int>("k");
        } else {
            parser.get<double>("k");
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        // The silent rows need their own branch: find with an empty text succeeds in any string
        // and would let an unwanted warning pass. \"2 \" belongs to them, because trailing blanks
        // are not worth a warning.
        if (c.warningPart.empty()) {
            EXPECT_EQ("", warnings) << c.text;
        } else {
            EXPECT_NE(std::string::npos, warnings.find(c.warningPart)) << c.text << " -> " << warnings;
        }
    }
}

TEST(ParameterParserReads, TextsWithNulBytesAreRefused) {
    // A path with a NUL byte would be cut there by every file function.
    struct Case {
        std::string kind, text;
    };
    // The NUL is written as an escape of the JSON or YAML text and appears only when that text is
    // parsed. A real NUL in the literal would end the std::string built from it, and the parser
    // would see a cut text. In the list rows it sits in the second element, so checking the first
    // one alone is not enough.
    const Case cases[] = {
        {"json", R"({"k": "a\u0000b"})"},
        {"yaml", "k: \"a\\0b\"\n"},
        {"yamlList", "k: [x, \"a\\0b\"]\n"},
        {"jsonList", R"({"k": "x,a\u0000b"})"},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        if (c.kind.rfind("json", 0) == 0) {
            loadJsonText(parser, c.text);
        } else {
            loadYamlText(parser, c.text);
        }
        const bool list = c.kind.find("List") != std::string::npos;
        const std::string error = errorText<std::invalid_argument>([&] {
            if (list) {
                parser.get<StringList>("k");
            } else {
                parser.get<std::string>("k");
            }
        });
        // The message names plain k for lists as well, unlike the number errors, which say
        // std::vector<k>.
        EXPECT_EQ("invalid string value for k: it contains a NUL byte", error) << c.kind;
    }
}

TEST(ParameterParserReads, CommaLists) {
    struct Case {
        std::string text;
        std::string ints;    // elements joined by '|', or the failure text
        std::string doubles;
        std::string strings;
    };
    // A comma ends an element, so a trailing one adds nothing: \"1,2,\" has two elements and \",\"
    // has one empty element. An empty element in the middle is kept, which suits strings but fails
    // as a number. A semicolon does not split: \"1;2\" is one string, and as a number it reads 1
    // and stops. The failure text quotes the whole list and not the failing element.
    const Case cases[] = {
        {"1,2,3", "1|2|3|", "1|2|3|", "1|2|3|"},
        {"1,2,", "1|2|", "1|2|", "1|2|"},
        {"1;2", "1|", "1|", "1;2|"},
        {"", "", "", ""},
        {",", "invalid int value for std::vector<k>: ,", "invalid double value for std::vector<k>: ,", "|"},
        {"1,,2", "invalid int value for std::vector<k>: 1,,2",
            "invalid double value for std::vector<k>: 1,,2", "1||2|"},
        {" 2, 3", "2|3|", "2|3|", " 2| 3|"},
        // '0.5' reads as 0 by the integer rule; 'x' then fails.
        {"0.5,x", "invalid int value for std::vector<k>: 0.5,x",
            "invalid double value for std::vector<k>: 0.5,x", "0.5|x|"},
        {"1,nan", "invalid int value for std::vector<k>: 1,nan",
            "invalid double value for std::vector<k>: 1,nan", "1|nan|"},
    };
    // The '|' follows each element instead of standing between two, so a list with one empty
    // string prints as \"|\" and an empty list as nothing.
    const auto join = [](const auto &list) {
        std::ostringstream s;
        for (const auto &v : list) s << v << "|";
        return s.str();
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        loadArgs(parser, {"-k=" + c.text});
        std::string ints, doubles;
        try {
            ints = join(parser.get<std::vector<int>>("k"));
        } catch (const std::invalid_argument &e) {
            ints = e.what();
        }
        // The second read has its own try block, so a failing int list does not keep the double
        // list from being checked. The strings are read outside of any, since none of these texts
        // may fail as a string list.
        try {
            doubles = join(parser.get<std::vector<double>>("k"));
        } catch (const std::invalid_argument &e) {
            doubles = e.what();
        }
        EXPECT_EQ(c.ints, ints) << c.text;
        EXPECT_EQ(c.doubles, doubles) << c.text;
        EXPECT_EQ(c.strings, join(parser.get<std::vector<std::string>>("k"))) << c.text;
    }
}

// Byte order puts capitals before small letters, so Alpha comes first although it was given
// second. The key called read is missing from the message because it was fetched before the check.
TEST(ParameterParserUnused, UnreadKeysInByteOrder) {
    ParameterParser parser;
    loadArgs(parser, {"-zeta", "-Alpha", "-beta", "-read=1"});
    EXPECT_EQ(1, parser.get<int>("read"));
    EXPECT_EQ("invalid parameter(s): Alpha beta zeta",
        errorText<std::runtime_error>([&] { parser.checkUnused(); }));
    // The check changes nothing: it fails the same way again.
    EXPECT_EQ("[Alpha][beta][zeta]", unreadJoined(parser));
}

// An absent key prints nothing, so the call can be made without asking first. A present key is
// marked read by the warning alone, and checkUnused then passes without any get. The \"%d\" row
// makes sure the reason is printed as text and not used as a format.
TEST(ParameterParserUnused, DeprecationWarningConsumesPresentKeyOnly) {
    struct Case {
        StringList args;
        std::string reason;
        std::string stderrText;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{"-old=abc"}, "", "Kelvaro WARN: the 'old' parameter is deprecated\n"},
        {{"-old"}, "use new", "Kelvaro WARN: the 'old' parameter is deprecated: use new\n"},
        {{"-old"}, "%d", "Kelvaro WARN: the 'old' parameter is deprecated: %d\n"},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        loadArgs(parser, c.args);
        testing::internal::CaptureStderr();
        parser.warnDeprecated("old", c.reason);
        EXPECT_EQ(c.stderrText, testing::internal::GetCapturedStderr());
        EXPECT_NO_THROW(parser.checkUnused());
    }
}

// Members hold text and follow the command-line rules: \"1,2\" splits at the comma and the empty
// text is true as a boolean. allowDuplicateParameters set to \"true\" is consumed during loading
// and is not there as a key afterwards; in YAML the same name stays an ordinary key.
TEST(ParameterParserJson, MembersInNameOrderAllStrings) {
    ParameterParser parser;
    loadJsonText(parser, R"({"b": "1,2", "a": "0.5", "c": "", "allowDuplicateParameters": "true"})");
    EXPECT_EQ(0.5, parser.get<double>("a"));
    EXPECT_EQ((std::vector<int>{1, 2}), parser.get<std::vector<int>>("b"));
    EXPECT_TRUE(parser.get<bool>("c"));
    EXPECT_FALSE(parser.has("allowDuplicateParameters"));
    EXPECT_NO_THROW(parser.checkUnused());
}

TEST(ParameterParserJson, NullEmptyArrayAndTrailingTextAccepted) {
    struct Case {
        std::string text, keys;
    };
    // Texts without members are accepted whatever their kind, so \"[]\" loads while \"[1]\" is
    // refused in RejectedTexts. Reading ends with the first complete value, and what follows it is
    // ignored.
    const Case cases[] = {
        {"null", ""},
        {"[]", ""},
        {"{}", ""},
        {R"({"a": "1"} trailing)", "[a]"},
        {R"({"a": "1", "a": "2"})", "[a]"},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        EXPECT_NO_THROW(loadJsonText(parser, c.text)) << c.text;
        EXPECT_EQ(c.keys, unreadJoined(parser)) << c.text;
    }
}

TEST(ParameterParserJson, RepeatedMemberKeepsLastValue) {
    ParameterParser parser;
    // The repeat is not an error as it is on the command line, where it needs the duplicate flag;
    // the later value simply replaces the earlier one.
    loadJsonText(parser, R"({"a": "1", "a": "2"})");
    EXPECT_EQ(2, parser.get<int>("a"));
}

TEST(ParameterParserJson, RejectedTexts) {
    struct Case {
        std::string text;
        bool invalidArgument; // else runtime_error
        std::string message;  // exact text, or empty to check only the type
    };
    // Three kinds of failure are told apart. Text that is not JSON, including a trailing comma or
    // a comment, and a top level of the wrong kind are both a runtime_error; a member that is not
    // a string is an invalid_argument that names its key.
    const Case cases[] = {
        {"", false, ""},
        {"{", false, ""},
        {R"({"a": "1",})", false, ""},
        {"// note\n{}", false, ""},
        {"[1]", false, "JSON parameter text must be an object, got array"},
        {"3", false, "JSON parameter text must be an object, got number"},
        {R"("a")", false, "JSON parameter text must be an object, got string"},
        {R"({"k": 1})", true, "invalid JSON value for k: expected a string, got number"},
        {R"({"k": true})", true, "invalid JSON value for k: expected a string, got boolean"},
        {R"({"k": null})", true, "invalid JSON value for k: expected a string, got null"},
        {R"({"k": ["1"]})", true, "invalid JSON value for k: expected a string, got array"},
        {R"({"k": {"x": "1"}})", true, "invalid JSON value for k: expected a string, got object"},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        // The expected exception type is a template argument and has to be fixed at compile time,
        // so the choice made at run time needs both calls spelled out.
        const std::string error = c.invalidArgument
            ? errorText<std::invalid_argument>([&] { loadJsonText(parser, c.text); })
            : errorText<std::runtime_error>([&] { loadJsonText(parser, c.text); });
        if (c.message.empty()) {
            // rfind with start position 0 is a prefix test. Only the parser's own prefix is fixed
            // here, and the detail after it is left open.
            EXPECT_EQ(0u, error.rfind("invalid JSON parameter text: ", 0)) << c.text << " -> " << error;
        } else {
            EXPECT_EQ(c.message, error) << c.text;
        }
    }
}

// Members are applied in name order, not in the order of the text. In the first text b is written
// first, but a is applied before b fails, so a stays. In the second a fails at once and b is never
// reached. A failed load is thus not rolled back.
TEST(ParameterParserJson, FailingMemberKeepsMembersBeforeIt) {
    ParameterParser first;
    EXPECT_THROW(loadJsonText(first, R"({"b": 1, "a": "x"})"), std::invalid_argument);
    EXPECT_TRUE(first.has("a"));
    ParameterParser second;
    EXPECT_THROW(loadJsonText(second, R"({"a": 1, "b": "x"})"), std::invalid_argument);
    EXPECT_FALSE(second.has("b"));
}

// These conversions follow the YAML library. TRUE is a valid boolean here, while the command-line
// rules refuse it, and lists are real sequences in brackets, not comma texts. The empty sequence
// gives an empty list and no error.
TEST(ParameterParserYaml, ScalarsSequencesAndLibraryRules) {
    ParameterParser parser;
    loadYamlText(parser,
        "i: 12\n"
        "u: 7\n"
        "f: 0.5\n"
        "d: 1e-3\n"
        "b: TRUE\n"
        "s: hello world\n"
        "li: [1, 2, 3]\n"
        "ld: [0.5, 2]\n"
        "ls: [a, b]\n"
        "empty: []\n");
    EXPECT_EQ(12, parser.get<int>(parameterNameDigest("i")));
    EXPECT_EQ(7u, parser.get<unsigned>("u"));
    EXPECT_EQ(0.5f, parser.get<float>("f"));
    EXPECT_EQ(1e-3, parser.get<double>("d"));
    EXPECT_TRUE(parser.get<bool>("b"));
    EXPECT_EQ("hello world", parser.get<std::string>("s"));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), parser.get<std::vector<int>>("li"));
    EXPECT_EQ((std::vector<double>{0.5, 2}), parser.get<std::vector<double>>("ld"));
    EXPECT_EQ((StringList{"a", "b"}), parser.get<StringList>("ls"));
    EXPECT_TRUE(parser.get<StringList>("empty").empty());
    EXPECT_NO_THROW(parser.checkUnused());
}

// A key without a value and a value of ~ are both null, and the key still exists. As a string,
// null reads as the word \"null\". \"1,2,3\" is one scalar: it is not split at the commas as it
// would be on the command line, so the list read fails.
TEST(ParameterParserYaml, NullAndScalarValuesForLists) {
    ParameterParser parser;
    loadYamlText(parser, "k:\nc: 1,2,3\nn: ~\n");
    EXPECT_TRUE(parser.has("k"));
    EXPECT_TRUE(parser.has(parameterNameDigest("k")));
    EXPECT_EQ("null", parser.get<std::string>("k"));
    EXPECT_THROW(parser.get<bool>("k"), YAML::BadConversion);
    // The error names the key: "parameterSets: stereo" is a common slip.
    EXPECT_EQ("Failed to parse node `null` of k as vector. Are square brackets missing?",
        errorText<std::invalid_argument>([&] { parser.get<std::vector<int>>("k"); }));
    EXPECT_EQ("Failed to parse node `1,2,3` of c as vector. Are square brackets missing?",
        errorText<std::invalid_argument>([&] { parser.get<std::vector<int>>("c"); }));
    EXPECT_EQ("Failed to parse node `null` of n as vector. Are square brackets missing?",
        errorText<std::invalid_argument>([&] { parser.get<StringList>("n"); }));
}

TEST(ParameterParserYaml, ValuesTheLibraryDoesNotConvert) {
    ParameterParser parser;
    loadYamlText(parser,
        "word: abc\n"
        "map: {a: 1}\n"
        "badList: [1, x]\n"
        "mapAsList: {a: 1}\n"
        "nan: .nan\n"
        "inf: [1, .inf]\n");
    // Where the library cannot convert, its own exception passes through the parser. Callers that
    // catch only std::invalid_argument would miss it.
    EXPECT_THROW(parser.get<int>("word"), YAML::BadConversion);
    // Nested maps stay the value of their top-level key.
    EXPECT_FALSE(parser.has("a"));
    EXPECT_THROW(parser.get<std::string>("map"), YAML::BadConversion);
    EXPECT_THROW(parser.get<std::vector<int>>("badList"), YAML::BadConversion);
    EXPECT_THROW(parser.get<std::vector<int>>("mapAsList"), YAML::BadConversion);
    // The library can convert .nan and .inf, so these two are refused by the parser itself, with
    // its own exception type. For a list the message quotes the single element .inf, where a comma
    // list would quote the whole text.
    EXPECT_EQ("invalid double value for nan: .nan",
        errorText<std::invalid_argument>([&] { parser.get<double>("nan"); }));
    EXPECT_EQ("invalid double value for std::vector<inf>: .inf",
        errorText<std::invalid_argument>([&] { parser.get<std::vector<double>>("inf"); }));
}

TEST(ParameterParserYaml, IntegersWithALeadingZeroAreRefused) {
    // The YAML library would read these as octal: 010 as 8, 08 not at all.
    ParameterParser parser;
    loadYamlText(parser, "a: 010\nb: -07\nc: [1, 010]\nd: 0\ne: 0x10\nf: 0.5\ng: 010\n");
    EXPECT_EQ("invalid integer value for a: `010` (a leading 0 is not allowed; write the number without it)",
        errorText<std::invalid_argument>([&] { parser.get<int>("a"); }));
    EXPECT_EQ("invalid integer value for b: `-07` (a leading 0 is not allowed; write the number without it)",
        errorText<std::invalid_argument>([&] { parser.get<int>("b"); }));
    EXPECT_EQ("invalid integer value for std::vector<c>: `010` (a leading 0 is not allowed; write the number "
              "without it)",
        errorText<std::invalid_argument>([&] { parser.get<std::vector<int>>("c"); }));
    EXPECT_EQ("invalid integer value for g: `010` (a leading 0 is not allowed; write the number without it)",
        errorText<std::invalid_argument>([&] { parser.get<unsigned>("g"); }));
    // These values begin with 0 as well but are not taken for octal: a lone 0, the hexadecimal
    // 0x10, which is 16, and a fraction read as double.
    EXPECT_EQ(0, parser.get<int>("d"));
    EXPECT_EQ(16, parser.get<int>("e"));
    EXPECT_EQ(0.5, parser.get<double>("f"));
}

TEST(ParameterParserYaml, DocumentShapes) {
    // What each text holds, or the part of its error; the warnings it prints.
    struct Case {
        std::string text, keys, errorPart, warningPart;
    };
    // A repeat within one document warns, but a later document overriding an earlier one must stay
    // silent: its row has no warning text, and the loop then demands empty output. \"a:1\" has no
    // blank after the colon, so YAML sees a single text and not a key with a value.
    const Case cases[] = {
        {"", "", "", ""},
        {"# only a comment\n", "", "", ""},
        {"---\n...\n", "", "", ""},
        {"allowDuplicateParameters: true\n", "[allowDuplicateParameters]", "", ""},
        // The last value of a repeated key is kept, but not unheard.
        {"a: 1\nb: 2\na: 3\n", "[a][b]", "", "sets 'a' more than once"},
        // Later documents are applied too, overriding the earlier ones.
        {"a: 1\n---\nb: 2\n", "[a][b]", "", ""},
        {"a: 1\n...\n---\na: 2\n", "[a]", "", ""},
        {"{a: 1}\n---\nb: 2\n", "[a][b]", "", ""},
        // Nothing of these would be applied.
        {"useStereo=false\n", "", "must be `key: value` lines, got the text `useStereo=false`", ""},
        {"a:1\n", "", "got the text `a:1`", ""},
        {"a: 1\n---\njustAScalar\n", "", "got the text `justAScalar`", ""},
        {"- a\n- b\n", "", "must be `key: value` lines, got a list", ""},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        testing::internal::CaptureStderr();
        const std::string error = errorText<std::runtime_error>([&] { loadYamlText(parser, c.text); });
        const std::string warnings = testing::internal::GetCapturedStderr();
        // The unread keys stand for what was loaded, since nothing has been read yet. They are
        // compared only when the load succeeds.
        if (c.errorPart.empty()) {
            EXPECT_EQ("<no exception>", error) << c.text;
            EXPECT_EQ(c.keys, unreadJoined(parser)) << c.text;
        } else {
            EXPECT_NE(std::string::npos, error.find(c.errorPart)) << c.text << " -> " << error;
        }
        if (c.warningPart.empty()) {
            EXPECT_EQ("", warnings) << c.text;
        } else {
            EXPECT_NE(std::string::npos, warnings.find(c.warningPart)) << c.text << " -> " << warnings;
        }
    }
    // The table above shows which keys exist but not their values, so the two ways of overriding
    // are read back here. In the second text a becomes 3 from the later document, while b keeps 2
    // from the earlier one: documents are merged key by key. The first load is captured only to
    // keep its known warning out of the test output.
    ParameterParser repeated;
    testing::internal::CaptureStderr();
    loadYamlText(repeated, "a: 1\nb: 2\na: 3\n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(3, repeated.get<int>("a"));
    ParameterParser overridden;
    loadYamlText(overridden, "a: 1\nb: 2\n---\na: 3\n");
    EXPECT_EQ(3, overridden.get<int>("a"));
    EXPECT_EQ(2, overridden.get<int>("b"));

    ParameterParser malformed;
    // The sequence is never closed, so the text breaks YAML syntax itself. That surfaces as the
    // library's exception, and only the type is checked.
    EXPECT_THROW(loadYamlText(malformed, "a: [1, 2\n"), YAML::Exception);
}

// Keys from YAML and keys added as text share one unread list: gamma is sorted in between beta and
// zeta, although it was added last and from another source.
TEST(ParameterParserYaml, UnreadKeysAndTextKeysTogether) {
    ParameterParser parser;
    loadYamlText(parser, "zeta: 1\nAlpha: 2\nbeta:\n");
    parser.add("gamma", "x");
    EXPECT_EQ(2, parser.get<int>("Alpha"));
    EXPECT_EQ("invalid parameter(s): beta gamma zeta",
        errorText<std::runtime_error>([&] { parser.checkUnused(); }));
}

TEST(SplitAndConvert, AppendsTokens) {
    std::vector<std::string> out{"keep"};
    const std::function<std::string(const std::string &)> same = [](const std::string &s) { return s; };
    // The output vector is extended and not cleared, so \"keep\" stays in front. The converter
    // returns its input, which leaves the bare tokens visible: the empty one between the two
    // semicolons is kept, while the semicolon at the end adds none.
    kelvaro::util::splitAndConvert(std::string("a;b;;c;"), out, ';', same);
    EXPECT_EQ((StringList{"keep", "a", "b", "", "c"}), out);
}

} // namespace
