#include "daemon.h"

#include <csignal>
#include <cstring>

#include "netlink.h"
#include "notify.h"
#include "push.h"
#include "reload.h"
#include "version.h"
#include "zentrope_event.h"

const char kInstallDir[] = "/opt/zentrope";

namespace {
// How long --reload waits for the answer: a reload of full lists takes
// seconds, the interpreter tool before it one more.
constexpr int kReloadWaitMs = 300000;

// "<pid> <count> ok|failed\n<why>" of the answer file, or pid 0.
struct reload_answer {
	long pid = 0;
	unsigned long long count = 0;
	bool ok = false;
	std::string why;
};

reload_answer read_answer(System *sys)
{
	reload_answer a;
	std::string text;
	char word[8] = "";
	if (!read_all(*sys, kReloadAnswerPath, &text) ||
	    sscanf(text.c_str(), "%ld %llu %7s", &a.pid, &a.count, word) != 3)
		return {};
	a.ok = !strcmp(word, "ok");
	size_t nl = text.find('\n');
	a.why = nl == std::string::npos ? "" : text.substr(nl + 1);
	return a;
}

} // namespace

const char kReloadAnswerPath[] = "/var/run/zentrope_reload";

void print_usage(FILE *out, const char *argv0)
{
	fprintf(out,
		"Usage: %s [-f configfile] [-t] [--reload] [-v] [-h]\n"
		"\t-f, --config FILE\tconfig file path. Default is ./config/config.txt in "
		"/opt/zentrope; a relative FILE is taken from the current directory\n"
		"\t-t, --test\tcheck the configuration, its list files and the module for "
		"every installed kernel, and exit\n"
		"\t    --reload\task the running daemon to reload and wait for its answer\n"
		"\t-v, --version\tout version\n\t-h, --help\tthis help screen\n%s\n\n%s\n",
		argv0, ZT_VERSION, "Copyright (C) 2026 The zentrope developers");
}

void log_problems(const std::vector<config_problem> &problems)
{
	for (const config_problem &p : problems) {
		if (p.error)
			log_err("%s\n", problem_text(p).c_str());
		else
			log_info("%s\n", problem_text(p).c_str());
	}
}

int request_reload(System *sys)
{
	std::string text;
	long pid = 0;
	if (!read_all(*sys, kPidPath, &text) || sscanf(text.c_str(), "%ld", &pid) != 1 ||
	    pid <= 0 || !sys->daemon_alive((pid_t)pid)) {
		fprintf(stderr, "zentroped: no daemon runs (no live pid in %s)\n", kPidPath);
		return kExitFailed;
	}
	reload_answer before = read_answer(sys);
	if (!sys->send_signal((pid_t)pid, SIGUSR1)) {
		fprintf(stderr, "zentroped: cannot signal pid %ld: %s\n", pid, strerror(errno));
		return kExitFailed;
	}
	for (int waited = 0; waited < kReloadWaitMs; waited += 100) {
		reload_answer a = read_answer(sys);
		if (a.pid == pid && (before.pid != pid || a.count > before.count)) {
			fputs(a.why.c_str(), a.ok ? stdout : stderr);
			return a.ok ? kExitOk : kExitFailed;
		}
		if (!sys->daemon_alive((pid_t)pid)) {
			fprintf(stderr, "zentroped: pid %ld ended before it answered\n", pid);
			return kExitFailed;
		}
		sys->sleep_ms(100);
	}
	fprintf(stderr, "zentroped: pid %ld did not answer within %d s\n", pid,
		kReloadWaitMs / 1000);
	return kExitFailed;
}

Daemon::Daemon(System *sys) : sys_(sys) {}

Daemon::~Daemon()
{
	log_attach(nullptr);
}

// Relative log paths name files under the installation directory, also
// when a rotation reopens them after the daemon has left it.
Status Daemon::open_outputs()
{
	if (!cfg_.daemon) {
		log_ = block_log_ = stdout_sink();
		log_attach(log_);
		return {};
	}
	Status st;
	log_file_ = sys_->open_log(resolve_path(base_, *cfg_.log_file), &st);
	log_ = log_file_ ? log_file_.get() : stdout_sink();
	log_attach(log_);
	log_status(st);
	st = {};
	block_log_file_ = sys_->open_log(resolve_path(base_, *cfg_.block_log_file), &st);
	block_log_ = block_log_file_ ? block_log_file_.get() : stdout_sink();
	log_status(st);
	if (log_->is_stdout() || block_log_->is_stdout())
		return Status::Error("Daemon mode must be set log file (log_file config) and block "
				     "log out file(block_log_file config)\n");
	return {};
}

Status Daemon::write_flags(const daemon_config &cfg)
{
	if (write_flag(*sys_, kStrictPath, cfg.strict))
		return Status::Error("write strict err!\n");
	if (write_flag(*sys_, kQuitePath, cfg.quite))
		return Status::Error("write quite err!\n");
	if (write_flag(*sys_, kUlogPath, 1))
		return Status::Error("write ulog err!\n");
	return {};
}

// Written after every reload asked for by a signal, so that --reload (the
// unit's reload) exits with the daemon's own result.
void Daemon::answer_reload(bool ok, const std::string &why)
{
	std::string text = std::to_string(sys_->pid()) + " " + std::to_string(++reloads_answered_) +
			   (ok ? " ok\n" : " failed\n") + why;
	log_status(sys_->write_file_atomic(kReloadAnswerPath, text));
}

// Problems are logged; the text of the errors comes back, empty when the
// configuration may be taken.
std::string Daemon::load(const std::string &path, daemon_config *cfg)
{
	std::vector<config_problem> problems = config_load(*sys_, base_, path, cfg);
	log_problems(problems);
	std::string errors;
	for (const config_problem &p : problems)
		if (p.error)
			errors += problem_text(p) + "\n";
	return errors;
}

Status Daemon::send_listen(uint32_t value)
{
	auto m = listen_message(portid_, listen_counter_, value);
	listen_counter_ += 2;
	return sys_->cn_send(fd_, m.data(), m.size());
}

// From the push to the stop; the module is removed whatever happened.
int Daemon::serve()
{
	int status = kExitFailed;
	Status st;
	// Counted first: the push empties the lists.
	std::map<std::string, uint64_t> lists = count_list_entries(cfg_);

	// Caught from here on: a stop during the push is then acted on once
	// the loop starts, with lists cleared and module removed, instead of
	// killing the daemon with half the lists in force. The push is a
	// reload against the module as it is.
	if (!(st = sys_->catch_signals()).ok() || reload_apply(*sys_, &cfg_, false, &applied_))
		goto remove;
	if (!(st = write_flags(cfg_)).ok() || !(st = sys_->cn_open(&fd_, &portid_)).ok())
		goto remove;
	if (metrics_.build.how == "swapped")
		log_info("module swapped: rules absent for %.1f ms\n",
			 (double)(sys_->monotonic_ns() - metrics_.build.swapped_ns) / 1e6);
	if (!(st = send_listen(ZT_LISTEN_START)).ok())
		goto close_socket;
	metrics_.list_entries = std::move(lists);
	metrics_.audit_lists = cfg_.audit_lists;
	metrics_.last_success_ns = sys_->realtime_ns();
	metrics_.up = true;
	metrics_due_ = true;
	write_metrics();
	notify_ready();
	event_loop();
	notify_stopping();
	give_up_lost(true);
	flush_batch();
	if (events_lost())
		log_err("%llu block events lost in all\n", (unsigned long long)events_lost());
	log_status(send_listen(ZT_LISTEN_STOP));
	status = kExitOk;
	if (handover_) {
		log_info("the module keeps its rules for the next daemon\n");
		sys_->cn_close(fd_);
		stop_metrics();
		return status;
	}
	clear_all(*sys_);
close_socket:
	sys_->cn_close(fd_);
	fd_ = -1;
remove:
	log_status(st);
	sys_->remove_module();
	metrics_.module_loaded = false;
	stop_metrics();
	return status;
}

// A stop, or a start that failed, leaves the file saying so, not the
// values of a daemon that looks as if it were enforcing.
void Daemon::stop_metrics()
{
	metrics_.up = false;
	metrics_due_ = true;
	metrics_tried_ = false;
	write_metrics();
}

int Daemon::start(const std::string &config, const char *argv0)
{
	Status st = sys_->enter(kInstallDir, &base_);
	if (!st.ok()) {
		fputs(st.message().c_str(), stderr);
		return kExitUsage;
	}
	metrics_.start_ns = sys_->realtime_ns();
	config_path_ = resolve_path(base_, config);
	if (!load(config_path_, &cfg_).empty())
		return kExitUsage;
	log_set_verbose(cfg_.verbose);
	host_ = sys_->host_name();
	if (!(st = open_outputs()).ok() && cfg_.daemon) {
		// Without a lock or a module: nothing to undo.
		log_status(st);
		print_usage(stdout, argv0);
		return kExitFailed;
	}
	if (!(st = sys_->lock_pid_file()).ok() || !(st = sys_->open_self(argv0)).ok() ||
	    (cfg_.daemon && !(st = sys_->detach()).ok()) || !(st = sys_->write_pid()).ok()) {
		log_status(st);
		return kExitFailed;
	}
	if (!(st = sys_->insert_module(&metrics_.build)).ok()) {
		log_status(st);
		stop_metrics();
		return kExitFailed;
	}
	metrics_.module_loaded = true;
	return serve();
}

int Daemon::run(const std::string &config, const char *argv0)
{
	if (!sys_->privileged()) {
		log_err("Your uid or euid must be 0\n");
		return kExitUsage;
	}
	return start(config, argv0);
}
