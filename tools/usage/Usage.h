// A program's command line described once, in a small Markdown file, and rendered from
// that one description into both its --help text and its manual page (section 1), so
// that the two cannot drift apart. The build runs usagegen over each program's file.
//
// The file (see app/server.usage.md):
//
//   # program-name                      first heading: the installed program name
//   one-line summary                    first paragraph: the summary (NAME line, --help)
//   ## Synopsis                         one usage form per line
//   ## Any other heading                paragraphs (blank-line separated) and/or one table
//   | name | argument | description |   table rows; the first two lines are the header
//                                       and the |---| separator; "\|" is a literal bar
//   <!-- ... -->                        comments, dropped
//
// Backquotes mark literal text (bold in the manual page). Sections holding a table are
// listed by --help; every section goes into the manual page.
//
// Plain functions over values: any thread. Parse raises std::runtime_error naming the
// line of a malformed file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace txusage {

struct TUsageRow {
  std::string Name;         // option, operand or command: "--cert", "PORT", "record encode"
  std::string Argument;     // what follows it, "" for none: "PATH", "[FILE|-]"
  std::string Description;  // one line
};

struct TUsageSection {
  std::string Heading;                  // as written: "Exit status"
  std::vector<std::string> Paragraphs;  // each one line of running text
  std::vector<TUsageRow> Rows;
  std::size_t TableAt = 0;  // how many of the paragraphs come before the table
};

struct TUsage {
  std::string Program;
  std::string Summary;
  std::vector<std::string> Synopsis;  // usage forms, each starting with the program name
  std::vector<TUsageSection> Sections;
};

TUsage ParseUsage(std::string_view AText);

// The text --help prints: usage forms, summary, and each section that has a table.
std::string RenderHelp(const TUsage& AUsage);

// The line --version prints, without its line feed: "<program> (<package>) <version>".
std::string RenderVersion(const TUsage& AUsage, std::string_view APackage, std::string_view AVersion);

// The manual page, section 1, in man(7) macros.
std::string RenderManPage(const TUsage& AUsage, std::string_view APackage, std::string_view AVersion);

// A C++ header holding the rows, the usage forms (kSynopsis), the help text and the version
// line as constants in namespace usage (struct usage::TUsageRow { Section, Name, Argument,
// Description }).
std::string RenderHeader(const TUsage& AUsage, std::string_view APackage, std::string_view AVersion,
                         std::string_view ASourceName);

}  // namespace txusage
