// SPDX-License-Identifier: Apache-2.0
// The layout of --help (see help_format.h).
#include "cli/help_format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace kestcipher {

namespace {

// Turns the parser's options, commands and footers into help text wrapped to one width. wrapText
// breaks the lines; besideName uses it to set a description next to a name, for options and
// subcommands alike. make_footer reads the indentation that examplesHelp writes, two spaces for a
// command line and four for its description, so the two must change together.
constexpr std::size_t kNameColumn = 30;  // where option descriptions start

// The value's name of an option that takes one: what the declaration named it, without the
// parser's description of a check (":INT in [2048 - 4096]", ":{text,vector-hex}").
std::string valueName(const CLI::Option* opt) {
  if (!opt->get_option_text().empty()) return opt->get_option_text();
  if (opt->get_type_size() == 0) return "";
  const std::string full = opt->get_type_name();
  // "N:INT in [2048 - 4096]" gives "N"; with no colon, find returns npos and substr keeps the
  // whole name.
  return full.substr(0, full.find(':'));
}

}  // namespace

std::size_t helpWidth() {
  winsize ws{};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
      ws.ws_col > 0) {
    // Descriptions start after 30 columns, so a width below 40 would leave them almost no room.
    return std::max<std::size_t>(ws.ws_col, 40);
  }
  return 80;
}

std::string wrapText(const std::string& text, std::size_t width, std::size_t first,
                     std::size_t indent) {
  std::string out;
  std::size_t column = 0;
  bool lineStart = true;
  std::size_t at = 0;
  std::size_t lead = first;
  while (at <= text.size()) {
    // With no further line break, min turns npos into the end of the text. Empty text still makes
    // one pass and yields its leading spaces, which besideName needs to cut from.
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    std::istringstream words(text.substr(at, nl - at));
    std::string w;
    out.append(lead, ' ');
    column = lead;
    lineStart = true;
    while (words >> w) {
      // The 1 is the space before the word: at width 80 and column 74, five letters still fit and
      // six move down. A line's first word stays put even when too long, so no blank line precedes
      // it.
      if (!lineStart && column + 1 + w.size() > width) {
        out += '\n';
        out.append(indent, ' ');
        column = indent;
        lineStart = true;
      }
      if (!lineStart) {
        out += ' ';
        ++column;
      }
      out += w;
      column += w.size();
      lineStart = false;
    }
    if (nl >= text.size()) break;
    out += '\n';
    lead = indent;
    at = nl + 1;
  }
  return out;
}

HelpFormatter::HelpFormatter(std::size_t width) : width_(width) {
  column_width(kNameColumn);
}

std::string HelpFormatter::besideName(const std::string& left, const std::string& desc) const {
  // body begins with 30 spaces, and the name replaces as many as it is long: 15 characters leave
  // 15 spaces. Names of up to 28 characters fit, which keeps at least two spaces between.
  const std::string body = wrapText(desc, width_, kNameColumn, kNameColumn);
  // A name that reaches the column puts its description on the next line.
  if (left.size() + 1 < kNameColumn) return left + body.substr(left.size()) + "\n";
  return left + "\n" + body + "\n";
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  const std::string name = valueName(opt);
  if (name.empty()) return "";
  return " " + name + (opt->get_expected_max() > 1 ? "..." : "");
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  std::string desc = opt->get_description();
  if (opt->get_required()) desc += " (required)";
  // Appears only for an option that recorded its default, as --form does with
  // capture_default_str().
  if (!opt->get_default_str().empty()) desc += " (default: " + opt->get_default_str() + ")";
  return desc;
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool isPositional) const {
  std::string left = "  " + make_option_name(opt, isPositional);
  if (!isPositional) left += make_option_opts(opt);
  const std::string desc = make_option_desc(opt);
  return besideName(left, desc);
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const std::string desc = app->get_description();
  return desc.empty() ? std::string() : wrapText(desc, width_, 0, 0) + "\n";
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  return besideName("  " + sub->get_display_name(), sub->get_description());
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
  const std::string footer = app->get_footer();
  if (footer.empty()) return "";
  // Paragraphs are wrapped on their own; an indented line (an example's command) is kept whole
  // and what follows it indented further.
  std::string out;
  std::size_t at = 0;
  while (at < footer.size()) {
    std::size_t nl = footer.find('\n', at);
    if (nl == std::string::npos) nl = footer.size();
    const std::string line = footer.substr(at, nl - at);
    at = nl + 1;
    // Four spaces are tested before two, because a four-space line also starts with two.
    if (line.empty()) {
      out += "\n";
    } else if (line.rfind("    ", 0) == 0) {
      out += wrapText(line.substr(4), width_, 6, 6) + "\n";
    } else if (line.rfind("  ", 0) == 0) {
      out += line + "\n";
    } else {
      out += wrapText(line, width_, 0, 0) + "\n";
    }
  }
  return out;
}

// Ends without a line break, so text appended directly would join the last description.
std::string examplesHelp(std::initializer_list<HelpExample> examples) {
  std::string t = "Examples:";
  for (const HelpExample& e : examples) {
    t += "\n  ";
    t += e.command;
    t += "\n    ";
    t += e.does;
  }
  return t;
}

}  // namespace kestcipher
