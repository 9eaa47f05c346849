// The command line of one subcommand, parsed strictly: every option is
// known, every number parses whole and lies in its range. Anything else is a
// UsageError, which the program reports with status 2.
#ifndef DCTSUITE_ARGS_H
#define DCTSUITE_ARGS_H

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dctsuite {

// A mistake on the command line; what() names the option or argument.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  const char *name;  // without the leading "--"
  bool takes_value;
};

// Options (the last of a repeated one wins) and positional arguments in
// order. "--name value" and "--name=value" both work, "-h" is "--help", "--"
// ends the options and "-" is positional (standard input or output).
struct Args {
  std::map<std::string, std::string> values;  // options with a value
  std::vector<std::string> flags;             // options without one
  std::vector<std::string> positional;

  bool flag(const std::string &name) const;
  bool has(const std::string &name) const { return values.count(name) != 0; }
  // The value of an option that was given (has(name)).
  const std::string &value(const std::string &name) const { return values.at(name); }
};

Args parse_args(const std::vector<std::string> &argv, const std::vector<OptionSpec> &specs);

// Numbers that must parse whole (no trailing text, no NaN or infinity) and
// lie in [lo, hi]; `what` names them in the message ("--sigma").
double parse_number(const std::string &text, const std::string &what, double lo, double hi);
long long parse_integer(const std::string &text, const std::string &what, long long lo,
                        long long hi);

// "A,B": two numbers >= 0 (each as parse_number takes it).
std::pair<double, double> parse_number_pair(const std::string &text, const std::string &what);
// The same where A and B may each be one number for every channel or three,
// one per channel, as "R/G/B" ("2,4" or "2.1/1.9/2.4,4/4.5/6").
std::pair<std::vector<double>, std::vector<double>> parse_channel_pair(const std::string &text,
                                                                       const std::string &what);

// Exactly one positional argument per name; the names go in the message.
void expect_positional(const Args &args, const std::vector<std::string> &names);

}  // namespace dctsuite

#endif  // DCTSUITE_ARGS_H
