#pragma once

// The command line as the command files declare it: a subcommand, its
// options and flags, and the checks on their texts. Only this interface's
// own file, main.cpp, the command registry and the completion table include
// the command-line parser, whose header compiles hundreds of inline functions and validator
// objects into every file that includes it; a command file sees CLI::App
// only as a name.

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace morvex_package::tool {

// A check of an option's text, run before the text is converted: the
// refusal, or empty to accept. A rewrite may change the text first (a
// clock rate to its number of hertz).
struct TextCheck {
  std::function<std::string(std::string& text)> refusal;
  std::string description;  // shown in the help after the option's value type
};

// One declared option or flag; each call returns it again for the next.
class Option {
 public:
  Option() = default;
  explicit Option(CLI::Option* option) : option_(option) {}

  Option required();
  Option expected(int min, int max);  // how many values a positional takes
  Option check(TextCheck check);
  Option rewrite(TextCheck check);
  Option one_of(const std::vector<std::string>& names);
  Option needs(Option other);
  Option excludes(Option other);
  Option type_name(const std::string& name);
  Option show_default();  // the help shows the value the option starts with

  // Whether the command line gave the option (known once parsed).
  bool given() const;

 private:
  CLI::Option* option_ = nullptr;
};

class Subcommand {
 public:
  explicit Subcommand(CLI::App* app) : app_(app) {}

  // `names` as the parser takes them: "-o,--output", "--top", a positional
  // "FILE". Defined for strings, lists of strings and unsigned numbers.
  template <class T>
  Option option(const std::string& names, T& value, const std::string& description);
  // Defined for bool and, for a flag that may take a count (--phases{20}),
  // unsigned numbers.
  template <class T>
  Option flag(const std::string& names, T& value, const std::string& description);

  CLI::App* app() const { return app_; }

 private:
  CLI::App* app_;
};

Subcommand add_subcommand(CLI::App& app, const std::string& name, const std::string& description);

}  // namespace morvex_package::tool
