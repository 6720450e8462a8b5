#ifndef KELVARO_UTIL_OPTION_HELP_TABLE_HPP
#define KELVARO_UTIL_OPTION_HELP_TABLE_HPP

#include <string>
#include <vector>

namespace kelvaro {
namespace util {

// One documented command-line option.
struct OptionHelpRow {
    std::string name;        // key written after a single "-"
    std::string shortName;   // shorter accepted key shown in the listing; may be empty
    std::string defaultText; // default as printed; may be empty
    std::string help;        // one line of help; may be empty
};

// The command-line options in their fixed order. Built during static
// initialisation and never changed afterwards; the option setter takes its
// keys from it and the help listing prints it.
extern const std::vector<OptionHelpRow> optionHelpTable;

} // namespace util
} // namespace kelvaro

#endif
