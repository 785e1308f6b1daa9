/*
 * Wraps the parser's options and subcommands in small handles that hold only a borrowed pointer,
 * so a copy refers to the same option. Every Option method dereferences that pointer, so a
 * default-constructed one must be assigned first. Parsed values go straight into the variables
 * bound at declaration.
 */
#include "command_line.hpp"

#include <cstdint>
#include <utility>

#include <CLI/CLI.hpp>

namespace morvex_package::tool {

namespace {

CLI::Validator validator(TextCheck check) {
  return CLI::Validator(std::move(check.refusal), std::move(check.description));
}

}  // namespace

Option Option::required() { return Option(option_->required()); }

Option Option::expected(int min, int max) { return Option(option_->expected(min, max)); }

// The parser gives a check a copy of the text, so edits made by `refusal` are lost; rewrite()
// keeps them.
Option Option::check(TextCheck check) { return Option(option_->check(validator(std::move(check)))); }

Option Option::rewrite(TextCheck check) { return Option(option_->transform(validator(std::move(check)))); }

Option Option::one_of(const std::vector<std::string>& names) {
  return Option(option_->check(CLI::IsMember(names)));
}

Option Option::needs(Option other) { return Option(option_->needs(other.option_)); }

// Holds both ways, unlike needs(), which binds only this option.
Option Option::excludes(Option other) { return Option(option_->excludes(other.option_)); }

Option Option::type_name(const std::string& name) { return Option(option_->type_name(name)); }

// Reads the bound variable now, so its default must be set before this call.
Option Option::show_default() { return Option(option_->capture_default_str()); }

bool Option::given() const { return option_->count() != 0; }

template <class T>
Option Subcommand::option(const std::string& names, T& value, const std::string& description) {
  // The parser keeps a reference to `value`, which must therefore outlive parsing.
  return Option(app_->add_option(names, value, description));
}

template <class T>
Option Subcommand::flag(const std::string& names, T& value, const std::string& description) {
  return Option(app_->add_flag(names, value, description));
}

// The template bodies are visible only here, so a new value type needs its own line or fails to
// link.
template Option Subcommand::option(const std::string&, std::string&, const std::string&);
template Option Subcommand::option(const std::string&, std::vector<std::string>&, const std::string&);
template Option Subcommand::option(const std::string&, std::uint32_t&, const std::string&);
template Option Subcommand::option(const std::string&, std::uint64_t&, const std::string&);
template Option Subcommand::flag(const std::string&, bool&, const std::string&);
template Option Subcommand::flag(const std::string&, std::uint64_t&, const std::string&);

Subcommand add_subcommand(CLI::App& app, const std::string& name, const std::string& description) {
  return Subcommand(app.add_subcommand(name, description));
}

}  // namespace morvex_package::tool
