// The daemon's whole life over a System: start-up, the push, the event
// loop that turns block events into block-log lines, reloads and the
// stop. It owns the configuration, the logs and the channel's state.
#ifndef ZENTROPED_DAEMON_H
#define ZENTROPED_DAEMON_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "metrics.h"
#include "reload.h"
#include "seq_gap.h"
#include "system.h"
#include "user_names.h"

// Exit statuses: bad command line, privilege or configuration; a failure
// once the configuration is loaded; a normal stop.
constexpr int kExitUsage = 255;
constexpr int kExitFailed = 1;
constexpr int kExitOk = 0;

// Where the daemon lives; relative paths of the configuration are taken
// against it.
extern const char kInstallDir[];

// The usage text, on @out.
void print_usage(FILE *out, const char *argv0);

// The file where the daemon answers each reload: "<pid> <count> ok|failed"
// and the reason on the next lines.
extern const char kReloadAnswerPath[];

// Prints every problem of a load: errors as errors, warnings as
// information.
void log_problems(const std::vector<config_problem> &problems);

// zentroped --reload: asks the running daemon to reload and waits for its
// answer: kExitOk when it applied the configuration, kExitFailed when not.
int request_reload(System *sys);

class Daemon {
public:
	explicit Daemon(System *sys);
	~Daemon();
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;

	// Start-up to stop, with the configuration at @config (relative: in
	// the installation directory): the exit status.
	int run(const std::string &config, const char *argv0);

	// One datagram from the channel: block-log lines into the batch,
	// the acknowledgements that stop the daemon.
	void handle_datagram(const void *buf, size_t len, uint32_t sender);
	uint64_t events_lost() const { return gaps_.total() + audit_gaps_.total(); }

private:
	int start(const std::string &config, const char *argv0);
	Status open_outputs();
	int serve();
	Status write_flags(const daemon_config &cfg);
	void answer_reload(bool ok, const std::string &why);
	Status send_listen(uint32_t value);
	int event_loop();
	bool drain();
	void give_up_lost(bool all);
	void flush_batch();
	void reload(bool interp_only);
	std::string load(const std::string &path, daemon_config *cfg);
	void count_reload(bool interp_only, bool ok,
			  const std::map<std::string, uint64_t> &lists);
	void report(const requests &r);
	int metrics_wait_ms();
	void write_metrics();
	void stop_metrics();

	System *sys_;
	std::string base_; // the installation directory
	std::string config_path_;
	daemon_config cfg_;
	applied_lists applied_; // what the last apply left the lists as
	uint64_t reloads_answered_ = 0;
	std::unique_ptr<LogSink> log_file_, block_log_file_;
	LogSink *log_ = nullptr, *block_log_ = nullptr;
	std::string host_;
	int fd_ = -1;
	uint32_t portid_ = 0;
	uint32_t listen_counter_ = 0;
	bool exit_requested_ = false;
	bool handover_ = false;
	seq_gaps gaps_, audit_gaps_; // audits are numbered apart
	std::string batch_;
	user_names users_;
	std::vector<unsigned char> buf_;
	daemon_metrics metrics_;
	bool metrics_due_ = false;     // changed since the last write
	bool metrics_tried_ = false;
	bool metrics_failing_ = false; // the last write failed, and was logged
	uint64_t metrics_at_ = 0;      // monotonic time of the last try
	uint64_t heartbeat_at_ = 0;    // monotonic time of the last write
};

#endif
