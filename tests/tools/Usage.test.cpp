// The usage description reader and its renderings: what --help prints, what the manual
// page holds, and the faults in a description that stop the build with their line.
#include "tools/usage/Usage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using txusage::ParseUsage;

// One of each thing a description may hold, including the awkward ones: a bar inside a
// cell, an entry too wide to share its line, text after a table, a description that
// needs wrapping, characters man(7) treats specially.
constexpr const char* kFixture = R"(# demo-tool

does demo things

<!-- a comment
     over two lines -->

## Synopsis

`demo-tool` [OPTION]... FILE
demo-tool --help

## Description

First paragraph
goes on here.

.dotted \back `bold` -x

## Options

| option | argument | description |
|---|---|---|
| `--level` | N | set the level |
| --input | [FILE\|-] | read FILE, or standard input for `-` |
| --a-very-long-option-name-indeed | VALUE | an entry wider than the name column gets a line of its own before its description |

Text after the table.

## Exit status

0 always.
)";

// The name column comes from the entries that fit beside their description. The widest, "--input
// [FILE|-]", has 16 characters, so with two spaces before and two after it descriptions start at
// column 20. "--level N" has 9 and is padded by 7 more. The long option takes no part in this
// width.
TEST(Usage, HelpListsTheUsageFormsTheSummaryAndEveryTableAlignedAndWrapped) {
  const std::string Help = txusage::RenderHelp(ParseUsage(kFixture));
  // Equality over the whole text also proves what is left out: the Description and Exit status
  // sections, which hold no table, the text after the table, and the backticks. The first wrapped
  // line is 20 + 58 = 78 characters long, and "before" would have made it 85.
  EXPECT_EQ(Help,
            "usage: demo-tool [OPTION]... FILE\n"
            "       demo-tool --help\n"
            "does demo things\n"
            "\n"
            "Options:\n"
            "  --level N         set the level\n"
            "  --input [FILE|-]  read FILE, or standard input for -\n"
            "  --a-very-long-option-name-indeed VALUE\n"
            "                    an entry wider than the name column gets a line of its own\n"
            "                    before its description\n");
}

// The program's name comes from the description's heading, the package and version from the
// arguments. The line has no newline at its end.
TEST(Usage, VersionLineNamesProgramPackageAndVersion) {
  EXPECT_EQ(txusage::RenderVersion(ParseUsage(kFixture), "pkg", "1.2.3"), "demo-tool (pkg) 1.2.3");
}

TEST(Usage, ManPageHoldsEverySectionWithRoffEscapes) {
  const std::string Man = txusage::RenderManPage(ParseUsage(kFixture), "pkg", "1.2.3");
  // Each fragment is looked for on its own, so only the order inside a fragment is checked. That
  // is why the last one spans the final row, the text after the table and the next section.
  const char* Expected[] = {
      ".TH DEMO\\-TOOL 1 \"\" \"pkg 1.2.3\" \"User Commands\"\n",
      ".SH NAME\ndemo\\-tool \\- does demo things\n",
      ".SH SYNOPSIS\n.nf\n\\fBdemo\\-tool\\fR [OPTION]... FILE\n\\fBdemo\\-tool\\fR \\-\\-help\n.fi\n",
      // Paragraph lines join; a paragraph starting with a dot must not become a request.
      ".SH DESCRIPTION\nFirst paragraph goes on here.\n.PP\n\\&.dotted \\eback \\fBbold\\fR \\-x\n",
      ".TP\n\\fB\\-\\-level\\fR \\fIN\\fR\nset the level\n",
      ".TP\n\\fB\\-\\-input\\fR \\fI[FILE|\\-]\\fR\nread FILE, or standard input for \\fB\\-\\fR\n",
      // Text after a table comes after its rows.
      "an entry wider than the name column gets a line of its own before its description\n.PP\nText after "
      "the table.\n.SH EXIT STATUS\n0 always.\n",
  };
  for (const char* E : Expected) EXPECT_NE(Man.find(E), std::string::npos) << E << "\n---\n" << Man;
  // In the fixture this word stands only inside the two-line HTML comment, so finding it would
  // mean that the comment leaked into the page.
  EXPECT_EQ(Man.find("comment"), std::string::npos);
  // The second search starts one character past the first match. A page with no synopsis at all
  // would pass here, but the fragments above catch that.
  EXPECT_EQ(Man.find(".SH SYNOPSIS", Man.find(".SH SYNOPSIS") + 1), std::string::npos) << "synopsis twice";
}

TEST(Usage, HeaderHoldsRowsAndTextsAsEscapedCppLiterals) {
  const std::string Header = txusage::RenderHeader(
      ParseUsage("# t\n\nsays \"hi\" \\ there\n\n## Synopsis\n\nt\n\n## Options\n\n| o | a | d |\n|-|-|-|\n"
                 "| --q | \"X\" | a \\ b |\n"),
      "pkg", "0.9", "dir/t.usage.md");
  // These are escaped twice, once for this file and once for the header: \\n here is a backslash
  // and an n in the generated text, not a line break.
  const char* Expected[] = {
      "from dir/t.usage.md",
      "kProgram = \"t\";",
      "kVersion = \"0.9\";",
      "kVersionLine = \"t (pkg) 0.9\";",
      "kHelp = \"usage: t\\nsays \\\"hi\\\" \\\\ there\\n\\nOptions:\\n",
      "kSynopsis[] = {\n    \"t\",\n};",
      "{\"Options\", \"--q\", \"\\\"X\\\"\", \"a \\\\ b\"},",
  };
  for (const char* E : Expected) EXPECT_NE(Header.find(E), std::string::npos) << E << "\n---\n" << Header;
}

TEST(Usage, AMalformedDescriptionIsRefusedNamingTheLine) {
  const struct {
    const char* Text;
    const char* Error;
  } Cases[] = {
      {"summary first\n", "line 1: the file must begin with \"# program\""},
      {"# two words\n", "line 1: the program's name must be one word"},
      {"# p\ns\n# q\n", "line 3: a second \"# program\" heading"},
      {"# p\ns\nmore\n", "line 3: the summary is one line; put more into a section"},
      {"# p\n\n## Synopsis\nq --x\n", "line 4: a usage form must begin with the program's name"},
      {"# p\ns\n## Options\n| a | b | c |\n|-|-|-|\n| x | | d |\n", "line 6: no \"## Synopsis\" section"},
      {"# p\ns\n## Synopsis\np\n## O\n| a | b | c |\n| x | | d |\n",
       "line 7: table without its separator row"},
      {"# p\ns\n## Synopsis\np\n## O\n| a | b | c |\n|-|-|-|\n| x | d |\n",
       "line 8: a row has three cells: name, argument, description"},
      {"# p\ns\n## Synopsis\np\n## O\n| a | b | c |\n|-|-|-|\n| x | y | |\n",
       "line 8: a row needs a name and a description"},
      {"# p\ns\n## Synopsis\np\n## O\n| a | b | c |\n|-|-|-|\n| x | | d |\ntext\n| y | | e |\n",
       "line 10: one table per section"},
      {"# p\ns\n## Synopsis\np\n## O\nno table\n", "line 6: no table of options or commands"},
      {"# p\ns\n<!-- open\n## Synopsis\n", "line 4: comment not closed"},
      {"", "line 0: no \"# program\" heading"},
  };
  for (const auto& C : Cases) {
    try {
      ParseUsage(C.Text);
      // Reached only when the parser returns without throwing. The failure does not end the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << C.Text;
    } catch (const std::runtime_error& E) {
      // Compares the characters, since EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(E.what(), C.Error) << C.Text;
    }
  }
}

}  // namespace
