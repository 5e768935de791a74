// The --help texts of taskhist and of each command: a one-line summary and
// the details (description, output, exit status, an example), printed
// below CLI11's usage and option lists.
#ifndef TASKHIST_HELP_TEXT_H
#define TASKHIST_HELP_TEXT_H

namespace taskhist {

struct HelpText {
  const char* name;
  const char* summary;
  const char* details;
};

const HelpText& help_tool();
const HelpText& help_demo();
const HelpText& help_show();
const HelpText& help_check();
const HelpText& help_stat();
const HelpText& help_export();
const HelpText& help_import();
const HelpText& help_find();
const HelpText& help_recover();
const HelpText& help_upgrade();
const HelpText& help_help();

}  // namespace taskhist

#endif  // TASKHIST_HELP_TEXT_H
