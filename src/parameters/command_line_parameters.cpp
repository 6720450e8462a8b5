/*
 * Fills the program's options and parameters from a JSON options file and then from the command
 * line, so that the command line overrides the file. Both sources pass through a ParameterParser
 * and one shared table, which pairs the accepted keys of an option with a function storing its
 * value. The table is built once from the option list and checked against the help rows, which
 * also supply the short names and the help text. Unused keys are checked only after the other
 * steps have read theirs.
 */
#include "parameters/command_line_parameters.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <stdexcept>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_setter.hpp"
#include "util/error.hpp"
#include "util/option_help_table.hpp"
#include "util/string_util.hpp"

namespace kelvaro {
namespace {

const char *const OPTIONS_FILE = "../data/cmd.json";

using Store = void (*)(CommandLineOptions &, ParameterParser &, const ParameterNameDigest &);

struct OptionBinding {
    const char *name;
    Store store;
};

std::vector<ParameterNameDigest> digestsOf(std::initializer_list<const char *> names) {
    std::vector<ParameterNameDigest> digests;
    for (const char *name : names) digests.push_back(parameterNameDigest(name));
    return digests;
}

// Enumerated values match in any letter case; the stored value is the
// position of the matching name.
int readEnumeratedOption(ParameterParser &parser, const ParameterNameDigest &key,
    const std::vector<ParameterNameDigest> &valueNames) {
    // The match and the error message both use the upper-case text. The result is a position, so
    // the third listed name gives 2, and reordering the names of an option changes the stored
    // numbers.
    const std::string upper = util::toUpper(parser.get<std::string>(key));
    for (std::size_t i = 0; i < valueNames.size(); ++i) {
        if (digestMatches(valueNames[i], upper)) return static_cast<int>(i);
    }
    throw std::invalid_argument(
        "Unknown parameter for " + parser.keyForDigest(key).value_or("") + ": " + upper);
}

// The list is included with two macros that turn each entry into its member name as text and a
// captureless lambda, which converts to a plain function pointer. List order becomes table order,
// so a new option needs its help row at the same position.
const std::vector<OptionBinding> &optionBindings() {
    static const std::vector<OptionBinding> bindings = {
#define KELVARO_OPTION(type, name, ...)                                                            \
    {#name, [](CommandLineOptions &o, ParameterParser &p, const ParameterNameDigest &d) {          \
         o.name = p.get<type>(d);                                                                  \
     }},
#define KELVARO_ENUM_OPTION(name, defaultValue, ...)                                               \
    {#name, [](CommandLineOptions &o, ParameterParser &p, const ParameterNameDigest &d) {          \
         static const std::vector<ParameterNameDigest> valueNames = digestsOf({__VA_ARGS__});      \
         o.name = readEnumeratedOption(p, d, valueNames);                                          \
     }},
#include "parameters/command_line_options.inc"
#undef KELVARO_OPTION
#undef KELVARO_ENUM_OPTION
    };
    return bindings;
}

// Accepted keys of one option: its name, then its short name when it has one.
struct OptionKeys {
    Store store;
    std::vector<ParameterNameDigest> keys;
};

const std::vector<OptionKeys> &optionKeys() {
    static const std::vector<OptionKeys> table = [] {
        const std::vector<OptionBinding> &bindings = optionBindings();
        const std::vector<util::OptionHelpRow> &rows = util::optionHelpTable;
        // The members and the documented rows must describe the same options
        // in the same order.
        KELVARO_ASSERT(bindings.size() == rows.size(), 1121);
        std::vector<OptionKeys> result;
        // Indexing the bindings by row number relies on the size comparison above.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            KELVARO_ASSERT(rows[i].name == bindings[i].name, 1122);
            OptionKeys option{bindings[i].store, {parameterNameDigest(rows[i].name)}};
            if (!rows[i].shortName.empty()) {
                option.keys.push_back(parameterNameDigest(rows[i].shortName));
            }
            result.push_back(std::move(option));
        }
        return result;
    }();
    return table;
}

void applyOptionsFile(CommandLineOptions &options) {
    // Only a regular file counts: a directory or a pipe of that name is
    // treated like a missing file instead of failing or blocking.
    std::error_code error;
    // The overload taking an error code reports a failed lookup as false instead of throwing, so
    // an inaccessible path also counts as no file.
    if (!std::filesystem::is_regular_file(OPTIONS_FILE, error)) return;
    std::ifstream file(OPTIONS_FILE);
    if (!file.is_open()) return;
    // The file is read from wherever the caller's program runs, so its
    // errors say which file it was; the error text itself comes first.
    const std::string where = std::string(" (in the options file ") + OPTIONS_FILE + ", relative to the working folder)";
    // The two derived types are caught before std::logic_error, which would otherwise take them.
    // Each is rethrown as the type caught, so callers can still tell them apart after the file
    // name is added.
    try {
        ParameterParser parser;
        parser.loadJson(file);
        applyCommandLineOptions(options, parser);
        // Only options are applied from this file, so a key that belongs to the odometry
        // parameters is left over and fails here.
        parser.checkUnused();
    } catch (const std::out_of_range &e) {
        throw std::out_of_range(e.what() + where);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(e.what() + where);
    } catch (const std::logic_error &e) {
        throw std::logic_error(e.what() + where);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(e.what() + where);
    }
}

} // namespace

const char *HelpRequested::what() const noexcept { return "help requested"; }

CommandLineParameters::CommandLineParameters(
    int argc, const char *const *argv, bool applyParameters) {
    applyOptionsFile(options);
    parseCommandLineArguments(*this, argc, argv, applyParameters);
}

// Options without a key in the parser keep their current value, which is what lets a second source
// be layered over the first.
void applyCommandLineOptions(CommandLineOptions &options, ParameterParser &parser) {
    for (const OptionKeys &option : optionKeys()) {
        // The short name comes last, so its value wins when one source gives both spellings.
        for (const ParameterNameDigest &key : option.keys) {
            if (parser.has(key)) option.store(options, parser, key);
        }
    }
}

void parseCommandLineArguments(
    CommandLineParameters &target, int argc, const char *const *argv, bool applyParameters) {
    ParameterParser parser;
    parser.loadCommandLine(argc, argv);
    if (applyParameters) {
        odometry::applyParameters(target.parameters, parser);
    } else {
        // Still checks, converts and marks the keys, so that unknown ones fail.
        odometry::Parameters scratch;
        odometry::applyParameters(scratch, parser);
    }
    applyCommandLineOptions(target.options, parser);
    // Help is tested after the values are converted but before the unused-key check: a malformed
    // value fails first, while an unknown key beside -h still prints the help. The target's
    // options have already been changed when HelpRequested is thrown.
    if (parser.has("h") || parser.has("help")) {
        std::cout << commandLineHelpText() << std::flush;
        throw HelpRequested();
    }
    parser.checkUnused();
}

std::string commandLineHelpText() {
    std::string text = "Supported arguments\n";
    for (const util::OptionHelpRow &row : util::optionHelpTable) {
        // The full name appears only for options without a short one. Flags are right-aligned to
        // 25 characters, so -h gets 23 spaces before it, and a longer flag is not cut but pushes
        // its help text to the right.
        const std::string flag = "-" + (row.shortName.empty() ? row.name : row.shortName);
        text += util::formatString("%25s", flag.c_str());
        text += "   " + row.help + " [" + row.defaultText + "]\n";
    }
    text += "\n ... or any of the values in codegen/parameter_definitions\n";
    text += " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n";
    text += "\n";
    return text;
}

} // namespace kelvaro
