// The usage description's reader and its three renderings (Usage.h).
#include "tools/usage/Usage.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/Tarnix.SysUtils.h"

namespace txusage {

namespace {

// Widest "name argument" that still shares its line with the description in --help.
constexpr std::size_t kHelpNameColumnLimit = 32;
// --help wraps descriptions to fit this many columns (a word longer than a line overflows).
constexpr std::size_t kHelpLineWidth = 80;

// Text of nothing but blanks gives "". Only spaces and tabs go; ParseUsage has already taken off
// the "\r" of a CRLF line.
std::string Trim(std::string_view AText) {
  const std::size_t First = AText.find_first_not_of(" \t");
  if (First == std::string_view::npos) return {};
  const std::size_t Last = AText.find_last_not_of(" \t");
  return std::string(AText.substr(First, Last - First + 1));
}

std::string WithoutBackquotes(std::string_view AText) {
  std::string Result;
  for (char C : AText)
    if (C != '`') Result += C;
  return Result;
}

[[noreturn]] void Fail(std::size_t ALine, const std::string& AWhat) {
  throw std::runtime_error("line " + std::to_string(ALine) + ": " + AWhat);
}

// The cells of a table line "| a | b \| c | d |", "\|" standing for a bar inside a cell.
std::vector<std::string> Cells(std::string_view ALine) {
  // The caller passes a line that starts with a bar, so reading starts at index 1. "| a | | c |"
  // gives "a", "", "c": an empty middle cell is kept.
  std::vector<std::string> Result;
  std::string Cell;
  for (std::size_t I = 1; I < ALine.size(); ++I) {
    if (ALine[I] == '\\' && I + 1 < ALine.size() && ALine[I + 1] == '|') {
      Cell += '|';
      ++I;
    } else if (ALine[I] == '|') {
      Result.push_back(Trim(Cell));
      Cell.clear();
    } else {
      Cell += ALine[I];
    }
  }
  // After a closing bar Cell is empty and nothing more is added; text left over here is a last
  // cell that had no bar after it.
  if (!Trim(Cell).empty()) Result.push_back(Trim(Cell));  // a row without its closing bar
  return Result;
}

// At least one dash, and nothing but bars, dashes, colons and blanks: "|---|:--:|" passes. The
// number of columns is not compared with the header's.
bool IsSeparatorRow(std::string_view ALine) {
  return ALine.find('-') != std::string_view::npos &&
         ALine.find_first_not_of("|-: \t") == std::string_view::npos;
}

// Reads one line after another into the description; knows where in the file it is.
class TParser {
 public:
  // Takes each line to one handler, by its first characters and then by the section it stands in.
  // The order of the tests matters: comments come first, and the Synopsis test precedes the table
  // test, so that section never gets rows or paragraphs.
  void Line(std::size_t ANumber, std::string_view ALine) {
    FNumber = ANumber;
    if (FInComment) {
      // The line that closes a comment is dropped whole, with whatever follows "-->". Comment
      // lines leave FParagraphOpen as it was, so text on both sides of a comment joins into one
      // paragraph.
      FInComment = ALine.find("-->") == std::string_view::npos;
      return;
    }
    const std::string Text = Trim(ALine);
    if (Text.starts_with("<!--")) {
      FInComment = Text.find("-->") == std::string::npos;
      return;
    }
    if (Text.starts_with("## ")) return StartSection(Trim(Text.substr(3)));
    if (Text.starts_with("# ")) return SetProgram(Trim(Text.substr(2)));
    if (FUsage.Program.empty() && !Text.empty()) Fail(FNumber, "the file must begin with \"# program\"");
    if (Text.empty()) {
      // A blank line ends the paragraph but not the table: FTableLines keeps its count, and a "|"
      // line after the gap is still a row.
      FParagraphOpen = false;
    } else if (!FSection) {
      AddSummary(Text);
    } else if (tx::txSameTextIgnoringAsciiCase(FSection->Heading, "Synopsis")) {
      AddSynopsis(Text);
    } else if (Text.starts_with("|")) {
      AddTableLine(Text);
    } else {
      AddText(Text);
    }
  }

  // Checks what can be judged only once the last line is read; faults carry that line's number.
  // The renderers build on these checks: RenderHeader writes the usage forms and the rows as C++
  // arrays, which may not be empty.
  TUsage Finish() {
    if (FInComment) Fail(FNumber, "comment not closed");
    if (FUsage.Program.empty()) Fail(FNumber, "no \"# program\" heading");
    if (FUsage.Summary.empty()) Fail(FNumber, "no summary line after the program's name");
    if (FUsage.Synopsis.empty()) Fail(FNumber, "no \"## Synopsis\" section");
    // Catches a header row with no table line after it at the end of the file; StartSection does
    // the same for the section before it, as it resets the count.
    if (FTableLines == 1) Fail(FNumber, "table without its separator row");
    const bool HasRows = std::any_of(FUsage.Sections.begin(), FUsage.Sections.end(),
                                     [](const TUsageSection& S) { return !S.Rows.empty(); });
    if (!HasRows) Fail(FNumber, "no table of options or commands");
    // A member is not moved on return by itself, hence std::move. The parser is spent afterwards.
    return std::move(FUsage);
  }

 private:
  void SetProgram(std::string AName) {
    if (!FUsage.Program.empty()) Fail(FNumber, "a second \"# program\" heading");
    if (AName.empty() || AName.find_first_of(" \t") != std::string::npos)
      Fail(FNumber, "the program's name must be one word");
    FUsage.Program = std::move(AName);
  }

  void StartSection(std::string AHeading) {
    if (FTableLines == 1) Fail(FNumber, "table without its separator row");
    // TableAt stays 0 until a table is met. The push may move the sections in memory, so FSection
    // must be set again right after it.
    FUsage.Sections.push_back({std::move(AHeading), {}, {}});
    FSection = &FUsage.Sections.back();
    FParagraphOpen = false;
    FTableLines = 0;
  }

  void AddSummary(const std::string& AText) {
    if (!FUsage.Summary.empty()) Fail(FNumber, "the summary is one line; put more into a section");
    FUsage.Summary = AText;
  }

  void AddSynopsis(const std::string& AText) {
    std::string Form = WithoutBackquotes(AText);
    // The space keeps a longer name from passing: for program "txtool", "txtool json" is a form
    // and "txtool2 json" is not. RenderManPage cuts the name off each form by its length and
    // relies on this.
    if (Form != FUsage.Program && !Form.starts_with(FUsage.Program + " "))
      Fail(FNumber, "a usage form must begin with the program's name");
    FUsage.Synopsis.push_back(std::move(Form));
  }

  void AddTableLine(const std::string& AText) {
    if (FTableLines < 0) Fail(FNumber, "one table per section");
    ++FTableLines;
    if (FTableLines == 1) {  // the header row names the columns for readers only
      // With two paragraphs read so far TableAt becomes 2, and the manual page puts the table
      // after the second. Closing the paragraph makes text after the table start a new one.
      FSection->TableAt = FSection->Paragraphs.size();
      FParagraphOpen = false;
      return;
    }
    if (FTableLines == 2) {
      if (!IsSeparatorRow(AText)) Fail(FNumber, "table without its separator row");
      return;
    }
    std::vector<std::string> C = Cells(AText);
    // A bar inside a cell must be written "\|", or it splits the cell and the row fails with four.
    // The argument may be empty; the name and the description may not.
    if (C.size() != 3) Fail(FNumber, "a row has three cells: name, argument, description");
    if (C[0].empty() || C[2].empty()) Fail(FNumber, "a row needs a name and a description");
    // Name and argument lose their backquotes because the manual page sets their fonts itself. The
    // description keeps them for Roff to turn into bold; the help text and the header strip them
    // later.
    FSection->Rows.push_back({WithoutBackquotes(C[0]), WithoutBackquotes(C[1]), C[2]});
  }

  void AddText(const std::string& AText) {
    if (FTableLines > 0) FTableLines = -1;  // text after a table: the table has ended
    if (FParagraphOpen) {
      FSection->Paragraphs.back() += " " + AText;
    } else {
      FSection->Paragraphs.push_back(AText);
      FParagraphOpen = true;
    }
  }

  TUsage FUsage;
  TUsageSection* FSection = nullptr;  // FUsage.Sections.back(), taken anew after every push
  // Number of the line last passed to Line, counted from 1; still 0 when Finish runs on an empty
  // file.
  std::size_t FNumber = 0;
  bool FInComment = false;
  // Whether the next text line is joined to the section's last paragraph instead of starting
  // another.
  bool FParagraphOpen = false;
  int FTableLines = 0;  // lines of this section's table so far; -1 once it has ended
};

// AText broken between words into lines that end before column kHelpLineWidth, all but
// the first indented by AIndent columns; AIndent columns of the first line are taken.
std::string Wrapped(std::string_view AText, std::size_t AIndent) {
  std::string Result;
  std::size_t Column = AIndent;
  while (!AText.empty()) {
    const std::size_t End = AText.find(' ');
    const std::string_view Word = AText.substr(0, End);
    AText.remove_prefix(End == std::string_view::npos ? AText.size() : End + 1);
    // Two spaces in a row give an empty word; skipping it leaves one space between words.
    if (Word.empty()) continue;
    // Column > AIndent means the line already holds a word, so an overlong word is not preceded by
    // an empty line. At column 74 a word of 4 ends at 79 and stays, while one of 5 would reach 80
    // and wraps. Widths are counted in bytes.
    if (Column > AIndent && Column + 1 + Word.size() >= kHelpLineWidth) {
      Result += '\n' + std::string(AIndent, ' ');
      Column = AIndent;
    } else if (Column > AIndent) {
      Result += ' ';
      ++Column;
    }
    Result += Word;
    Column += Word.size();
  }
  return Result;
}

std::string EntryOf(const TUsageRow& ARow) {
  return ARow.Argument.empty() ? ARow.Name : ARow.Name + " " + ARow.Argument;
}

// Text for man(7): backslashes, minus signs and a leading control character escaped;
// backquoted runs in bold when AInline is set.
std::string Roff(std::string_view AText, bool AInline = false) {
  // With AInline, "`--cert`" becomes "\fB\-\-cert\fR". Without it, backquotes are copied as they
  // stand.
  std::string Result;
  bool Bold = false;
  for (char C : AText) {
    if (C == '`' && AInline) {
      Result += Bold ? "\\fR" : "\\fB";
      Bold = !Bold;
    } else if (C == '\\') {
      Result += "\\e";
    } else if (C == '-') {
      Result += "\\-";
    } else {
      // A dot or quote starting a line would be read as a macro call; "\&" prints nothing and
      // prevents that. It matters only while Result is empty, as later characters do not start the
      // line.
      if ((C == '.' || C == '\'') && Result.empty()) Result += "\\&";
      Result += C;
    }
  }
  // An unpaired backquote would otherwise leave the rest of the page in bold.
  if (Bold) Result += "\\fR";
  return Result;
}

// Line feeds are escaped too, so the whole help text fits in one literal on one line of the
// header.
std::string CppLiteral(std::string_view AText) {
  std::string Result = "\"";
  for (char C : AText) {
    switch (C) {
      case '\\':
        Result += "\\\\";
        break;
      case '"':
        Result += "\\\"";
        break;
      case '\n':
        Result += "\\n";
        break;
      case '\t':
        Result += "\\t";
        break;
      default:
        Result += C;
    }
  }
  return Result + "\"";
}

}  // namespace

TUsage ParseUsage(std::string_view AText) {
  TParser Parser;
  std::size_t Number = 0;
  while (!AText.empty()) {
    const std::size_t End = AText.find('\n');
    std::string_view Line = AText.substr(0, End);
    // Trim does not remove "\r", so without this a blank line in a CRLF file would count as text.
    if (Line.ends_with('\r')) Line.remove_suffix(1);
    Parser.Line(++Number, Line);
    AText.remove_prefix(End == std::string_view::npos ? AText.size() : End + 1);
  }
  return Parser.Finish();
}

std::string RenderHelp(const TUsage& AUsage) {
  std::string Result;
  for (std::size_t I = 0; I < AUsage.Synopsis.size(); ++I)
    Result += (I == 0 ? "usage: " : "       ") + AUsage.Synopsis[I] + "\n";
  Result += AUsage.Summary + "\n";

  // The column is as wide as the longest entry within kHelpNameColumnLimit; longer entries do not
  // widen it for the others.
  std::size_t Width = 0;
  for (const TUsageSection& S : AUsage.Sections)
    for (const TUsageRow& R : S.Rows)
      if (EntryOf(R).size() <= kHelpNameColumnLimit) Width = std::max(Width, EntryOf(R).size());
  for (const TUsageSection& S : AUsage.Sections) {
    if (S.Rows.empty()) continue;
    Result += "\n" + S.Heading + ":\n";
    for (const TUsageRow& R : S.Rows) {
      const std::string Entry = "  " + EntryOf(R);
      // Two columns of indent before the entry and at least two of gap after it. With Width 20 the
      // descriptions start after 24 columns; an entry of 20 is padded by two spaces, and one of 40
      // stands on its own line with its description below.
      const std::string Column(Width + 4, ' ');
      Result +=
          Entry.size() + 2 <= Column.size() ? Entry + Column.substr(Entry.size()) : Entry + "\n" + Column;
      Result += Wrapped(WithoutBackquotes(R.Description), Column.size()) + "\n";
    }
  }
  return Result;
}

std::string RenderVersion(const TUsage& AUsage, std::string_view APackage, std::string_view AVersion) {
  return AUsage.Program + " (" + std::string(APackage) + ") " + std::string(AVersion);
}

std::string RenderManPage(const TUsage& AUsage, std::string_view APackage, std::string_view AVersion) {
  // The third .TH field, the date, is left empty, so the page depends on the arguments alone.
  std::string Result = ".TH " + Roff(tx::txAsciiUpperCase(AUsage.Program)) + " 1 \"\" \"" + Roff(APackage) + " " +
                       Roff(AVersion) + "\" \"User Commands\"\n";
  Result += ".SH NAME\n" + Roff(AUsage.Program) + " \\- " + Roff(AUsage.Summary, true) + "\n";
  // .nf turns filling off until .fi, which keeps each usage form on its own line.
  Result += ".SH SYNOPSIS\n.nf\n";
  for (const std::string& Form : AUsage.Synopsis)
    Result += "\\fB" + Roff(AUsage.Program) + "\\fR" + Roff(Form.substr(AUsage.Program.size())) + "\n";
  Result += ".fi\n";
  for (const TUsageSection& S : AUsage.Sections) {
    // The forms were written above from AUsage.Synopsis; this section would repeat the heading
    // with nothing under it.
    if (tx::txSameTextIgnoringAsciiCase(S.Heading, "Synopsis")) continue;
    Result += ".SH " + Roff(tx::txAsciiUpperCase(S.Heading)) + "\n";
    // Paragraphs before the table. The first follows .SH directly and needs no .PP. Without a
    // table TableAt is 0, so nothing is written here and the last loop writes them all.
    for (std::size_t I = 0; I < S.TableAt && I < S.Paragraphs.size(); ++I)
      Result += (I == 0 ? "" : ".PP\n") + Roff(S.Paragraphs[I], true) + "\n";
    for (const TUsageRow& R : S.Rows) {
      // Appended piece by piece: g++ 12 warns (-Wrestrict) about "literal" + temporary.
      ((Result += ".TP\n\\fB") += Roff(R.Name)) += "\\fR";
      if (!R.Argument.empty()) ((Result += " \\fI") += Roff(R.Argument)) += "\\fR";
      ((Result += '\n') += Roff(R.Description, true)) += '\n';
    }
    // Paragraphs after the table. When rows were written even paragraph 0 gets .PP, which ends the
    // indentation that .TP began.
    for (std::size_t I = S.TableAt; I < S.Paragraphs.size(); ++I)
      Result += (I == 0 && S.Rows.empty() ? "" : ".PP\n") + Roff(S.Paragraphs[I], true) + "\n";
  }
  return Result;
}

// The constants are inline constexpr, so several sources may include the header and compile-time
// checks can read them, as the static_asserts in txtool.cpp do.
std::string RenderHeader(const TUsage& AUsage, std::string_view APackage, std::string_view AVersion,
                         std::string_view ASourceName) {
  std::string Result = "// Generated by usagegen from " + std::string(ASourceName) +
                       ": edit that file, not this one.\n#pragma once\n\n#include <string_view>\n\n"
                       "namespace usage {\n\n"
                       "struct TUsageRow {\n  std::string_view Section, Name, Argument, Description;\n};\n\n";
  Result += "inline constexpr std::string_view kProgram = " + CppLiteral(AUsage.Program) + ";\n";
  Result += "inline constexpr std::string_view kVersion = " + CppLiteral(AVersion) + ";\n";
  Result += "inline constexpr std::string_view kVersionLine = " +
            CppLiteral(RenderVersion(AUsage, APackage, AVersion)) + ";\n";
  Result += "inline constexpr std::string_view kHelp = " + CppLiteral(RenderHelp(AUsage)) + ";\n\n";
  Result += "inline constexpr std::string_view kSynopsis[] = {\n";
  for (const std::string& Form : AUsage.Synopsis) Result += "    " + CppLiteral(Form) + ",\n";
  Result += "};\n\n";
  // One flat array for all sections, each row carrying its heading: txtool.cpp finds its commands
  // by Section == "Commands".
  Result += "inline constexpr TUsageRow kRows[] = {\n";
  for (const TUsageSection& S : AUsage.Sections)
    for (const TUsageRow& R : S.Rows)
      Result += "    {" + CppLiteral(S.Heading) + ", " + CppLiteral(R.Name) + ", " + CppLiteral(R.Argument) +
                ", " + CppLiteral(WithoutBackquotes(R.Description)) + "},\n";
  Result += "};\n\n}  // namespace usage\n";
  return Result;
}

}  // namespace txusage
