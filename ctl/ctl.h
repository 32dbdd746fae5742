// zentropectl: whether zentrope runs and with which rules, whether the
// module would refuse an address or a name, and the daemon's reload. The
// commands read the module's control files as they are, never the
// configuration's lists, so they tell what is in force.
#ifndef ZENTROPECTL_CTL_H
#define ZENTROPECTL_CTL_H

#include <string>

#include "judge.h"
#include "kernel_io.h"
#include "system.h"

// Exit statuses, as zentropectl(8) documents them.
constexpr int kCtlOk = 0;	   // running; allowed; done
constexpr int kCtlRefused = 1;	   // would be refused; the reload failed
constexpr int kCtlUsage = 2;	   // bad command line
constexpr int kCtlNotRunning = 3;  // no module, or (status, reload) no daemon
constexpr int kCtlError = 4;	   // a file could not be read
constexpr int kCtlAudited = 5;	   // met by a rule of an audited list: reported, let through
constexpr int kCtlContinue = -1;   // parse_command_line(): run the command

enum class ctl_command { kStatus, kLists, kTest, kTestAddr, kTestName, kReload };

struct ctl_options {
	ctl_command command = ctl_command::kStatus;
	std::string list; // lists: one list's name, or empty for all
	std::string text; // test-addr, test-name: the argument as given
	net_query addr;	  // test-addr
	std::string config; // the daemon's configuration, for its metrics file
};

// kCtlContinue with *o filled, or the exit status: --help and --version
// print on *out, errors on *err.
int parse_command_line(int argc, char **argv, ctl_options *o, std::string *out,
		       std::string *err);

// Where the commands read: the system's files under @root ("" for /; the
// tests' fake tree otherwise). Paths from the configuration are taken as
// they are.
struct ctl_env {
	KernelIo *io;
	std::string root;
};

// Runs the command of @o: its exit status. Only reload asks more of the
// system than its files (@sys).
int run_command(const ctl_options &o, const ctl_env &env, System *sys, std::string *out,
		std::string *err);

#endif
