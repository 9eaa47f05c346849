/*
 * Turns a subcommand's argument list into options and positionals, then turns their text into
 * checked values. parse_args knows names and whether they take a value, but not what a value
 * means; callers pass the stored text to the number parsers afterwards. The pair parsers split
 * their text and hand the pieces to parse_number, so its strictness holds for them too. Mistakes
 * leave as UsageError, with no partial result.
 */
#include "dctsuite/args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace dctsuite {

namespace {

const OptionSpec *find_spec(const std::vector<OptionSpec> &specs, const std::string &name) {
  for (const OptionSpec &s : specs)
    if (name == s.name) return &s;
  return nullptr;
}

// Stream formatting keeps bounds short in messages: 1e30 shows as 1e+30, where std::to_string
// would spell out all its digits.
std::string shown(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

bool Args::flag(const std::string &name) const {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

Args parse_args(const std::vector<std::string> &argv, const std::vector<OptionSpec> &specs) {
  Args args;
  bool options = true;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string &a = argv[i];
    // Once options is false everything lands here, a second "--" included. An empty argument does
    // too, which also keeps a[0] valid.
    if (!options || a == "-" || a.empty() || a[0] != '-') {
      args.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (a == "-h") {
      args.flags.push_back("help");
      continue;
    }
    if (a.compare(0, 2, "--") != 0) throw UsageError("unknown option '" + a + "'");
    std::string name = a.substr(2);
    // The first '=' splits, so "--name=a=b" gives the value "a=b". "--name=" gives an empty value,
    // which the number parsers refuse.
    const std::size_t eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    std::string value;
    if (inline_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec *spec = find_spec(specs, name);
    if (spec == nullptr) throw UsageError("unknown option '--" + name + "'");
    if (!spec->takes_value) {
      if (inline_value) throw UsageError("option --" + name + " takes no value");
      args.flags.push_back(name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argv.size()) throw UsageError("option --" + name + " needs a value");
      // The next argument is taken whatever it looks like, so "--sigma --quiet" makes "--quiet"
      // the value, and the ++i keeps it from being parsed again.
      value = argv[++i];
    }
    args.values[name] = value;
  }
  return args;
}

double parse_number(const std::string &text, const std::string &what, double lo, double hi) {
  const char *s = text.c_str();
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  const double v = std::strtod(s, &end);
  // strtod skips leading space and takes "nan" and "inf": none of them is a
  // number a user means.
  const bool whole = !text.empty() && end == s + text.size() && !std::isspace((unsigned char)s[0]);
  if (!whole || !std::isfinite(v) || errno == ERANGE)
    throw UsageError(what + ": '" + text + "' is not a number");
  // The finite test has to come first: NaN compares false with both bounds and would pass here.
  if (v < lo || v > hi)
    throw UsageError(what + " must be from " + shown(lo) + " to " + shown(hi) + ", not " + text);
  return v;
}

long long parse_integer(const std::string &text, const std::string &what, long long lo,
                        long long hi) {
  const char *s = text.c_str();
  char *end = nullptr;
  errno = 0;
  // Base 10 is fixed, so "010" is ten. "2.5" and "1e3" stop early and fail the whole-text test
  // below.
  const long long v = std::strtoll(s, &end, 10);
  const bool whole = !text.empty() && end == s + text.size() && !std::isspace((unsigned char)s[0]);
  if (!whole || errno == ERANGE) throw UsageError(what + ": '" + text + "' is not a whole number");
  if (v < lo || v > hi)
    throw UsageError(what + " must be from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", not " + text);
  return v;
}

void expect_positional(const Args &args, const std::vector<std::string> &names) {
  const std::size_t n = args.positional.size();
  // With one argument given for INPUT and OUTPUT, n is 1 and names[1], OUTPUT, is reported: the
  // first one lacking.
  if (n < names.size()) throw UsageError("missing argument " + names[n]);
  if (n > names.size())
    throw UsageError("unexpected argument '" + args.positional[names.size()] + "'");
}

namespace {

// "A,B" split at its one comma; else `shape` says what was expected.
std::pair<std::string, std::string> split_pair(const std::string &text, const std::string &what,
                                               const std::string &shape) {
  const std::size_t comma = text.find(',');
  // "1,2,3" is refused here, while "1," passes with an empty second part that parse_number then
  // refuses.
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
    throw UsageError(what + " must be " + shape + ", not '" + text + "'");
  return {text.substr(0, comma), text.substr(comma + 1)};
}

}  // namespace

std::pair<double, double> parse_number_pair(const std::string &text, const std::string &what) {
  const auto ab = split_pair(text, what, "two numbers A,B");
  return {parse_number(ab.first, what + "'s A", 0.0, 1e30),
          parse_number(ab.second, what + "'s B", 0.0, 1e30)};
}

std::pair<std::vector<double>, std::vector<double>> parse_channel_pair(const std::string &text,
                                                                       const std::string &what) {
  const auto ab = split_pair(text, what, "A,B (each one number, or three as R/G/B)");
  auto channels = [&](const std::string &part, const std::string &name) {
    std::vector<double> v;
    std::size_t from = 0;
    for (;;) {
      const std::size_t slash = part.find('/', from);
      // On the last piece slash is npos, and the huge count is cut at the end of the text.
      // "2.1/1.9/2.4" is read from offsets 0, 4 and 8; an empty piece, as in "2//3", fails in
      // parse_number.
      v.push_back(parse_number(part.substr(from, slash - from), name, 0.0, 1e30));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    if (v.size() != 1 && v.size() != 3)
      throw UsageError(name + " must be one number or three (R/G/B), not '" + part + "'");
    return v;
  };
  // A and B are counted separately, so "2,4/4.5/6" returns one value and three; callers must
  // handle unequal lengths. Braces evaluate left to right, so a mistake in A is reported before
  // one in B.
  return {channels(ab.first, what + "'s A"), channels(ab.second, what + "'s B")};
}

}  // namespace dctsuite
