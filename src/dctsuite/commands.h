// The subcommands of the dctsuite program. Each takes the arguments after
// its name and returns the exit status: 0 success, 2 a usage error, 1 any
// other failure (its message already printed on standard error).
#ifndef DCTSUITE_COMMANDS_H
#define DCTSUITE_COMMANDS_H

#include <string>
#include <vector>

namespace dctsuite {

int denoise_command(const std::vector<std::string> &args);
int compare_command(const std::vector<std::string> &args);
int add_noise_command(const std::vector<std::string> &args);
int noise_command(const std::vector<std::string> &args);

// The shared frame of every subcommand: runs body, turning a UsageError
// into status 2 (with a pointer to `--help`) and any other exception into
// status 1, each as one line "dctsuite NAME: message" on standard error.
int run_command(const std::string &name, const std::vector<std::string> &args,
                int (*body)(const std::vector<std::string> &args));

}  // namespace dctsuite

#endif  // DCTSUITE_COMMANDS_H
