// SPDX-License-Identifier: Apache-2.0
// The layout of kestcipher's --help: every paragraph wrapped at the terminal's width (80 columns
// when standard output is not a terminal), each option with the name of its value as the man
// page gives it (FILE, KEY, N, ROOT; never the parser's TEXT or INT), whether it is required and
// its default in its description, and the command's examples and exit statuses as paragraphs.
//
// Single-threaded. Holds no secret and wipes nothing.
#ifndef KESTCIPHER_HELP_FORMAT_H
#define KESTCIPHER_HELP_FORMAT_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace kestcipher {

// The width --help is wrapped at: the terminal's columns when standard output is one (at least
// 40), else 80.
std::size_t helpWidth();

// text wrapped at width: words moved to a new line before they would pass it, each line after the
// first indented by `indent` spaces (the first by `first`). Line breaks in text are kept; a word
// longer than a line stands alone.
std::string wrapText(const std::string& text, std::size_t width, std::size_t first,
                     std::size_t indent);

// Lays --help out as above; installed on the application and inherited by its commands.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::size_t width);
  std::string make_option(const CLI::Option* opt, bool isPositional) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_footer(const CLI::App* app) const override;

 private:
  // left (an option's or command's name), then desc wrapped in the description column.
  std::string besideName(const std::string& left, const std::string& desc) const;
  std::size_t width_;
};

// One example of a command: the command line and what it does.
struct HelpExample {
  const char* command;
  const char* does;
};
// The "Examples:" paragraph of a command's footer, one command line and its description each.
std::string examplesHelp(std::initializer_list<HelpExample> examples);

}  // namespace kestcipher

#endif  // KESTCIPHER_HELP_FORMAT_H
