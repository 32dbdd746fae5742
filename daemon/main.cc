// zentroped: installs the zentrope module carried in its own executable,
// pushes the configured rule lists and writes the block log until stopped;
// with -t only checks the configuration, with --reload asks the running
// daemon to reload.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "daemon.h"
#include "host_module.h"
#include "system.h"
#include "version.h"

namespace {

enum class mode { kRun, kCheck, kReload, kDone };

struct options {
	std::string config = "./config/config.txt"; // in the installation directory
	mode what = mode::kRun;
};

// A relative -f names a file from where the command was started, as any
// command's file argument does; the default is the installation's.
std::string from_here(const std::string &path)
{
	char cwd[4096];
	if (path.empty() || path[0] == '/' || !getcwd(cwd, sizeof(cwd)))
		return path;
	return std::string(cwd) + "/" + path;
}

// kExitOk to go on, else the exit status.
int parse_options(int argc, char **argv, options *o)
{
	static const struct option longs[] = {
		{ "config", required_argument, nullptr, 'f' },
		{ "test", no_argument, nullptr, 't' },
		{ "reload", no_argument, nullptr, 'r' },
		{ "version", no_argument, nullptr, 'v' },
		{ "help", no_argument, nullptr, 'h' },
		{},
	};
	int opt;
	while ((opt = getopt_long(argc, argv, "f:tvh", longs, nullptr)) != -1) {
		switch (opt) {
		case 'f':
			o->config = from_here(optarg);
			break;
		case 't':
			o->what = mode::kCheck;
			break;
		case 'r':
			o->what = mode::kReload;
			break;
		case 'v':
			printf("%s\n", ZT_VERSION);
			o->what = mode::kDone;
			return kExitOk;
		case 'h':
			print_usage(stdout, argv[0]);
			o->what = mode::kDone;
			return kExitOk;
		default:
			print_usage(stderr, argv[0]);
			return kExitUsage;
		}
	}
	if (optind < argc) {
		fprintf(stderr, "zentroped: unexpected argument %s (the configuration is given "
				"with -f)\n", argv[optind]);
		print_usage(stderr, argv[0]);
		return kExitUsage;
	}
	return kExitOk;
}

// Kernels the next boot may run without a module: a warning, but an
// error for the running kernel, where a start would fail.
int check_kernels()
{
	std::vector<kernel_cover> covers;
	if (self_coverage(&covers))
		return 0;
	int errors = 0;
	for (const kernel_cover &k : covers) {
		if (!k.module.empty())
			continue;
		fprintf(stderr, "zentroped: %s%s\n", k.running ? "" : "warning: ", k.hint.c_str());
		errors += k.running;
	}
	return errors;
}

// Reads what a start reads and touches nothing else: neither the module,
// the lock nor the logs.
int check(System *sys, const std::string &config)
{
	std::string path = resolve_path(kInstallDir, config);
	daemon_config cfg;
	std::vector<config_problem> problems = config_load(*sys, kInstallDir, path, &cfg);
	int errors = 0;
	for (const config_problem &p : problems) {
		fprintf(stderr, "%s\n", problem_text(p).c_str());
		errors += p.error;
	}
	errors += check_kernels();
	if (errors) {
		fprintf(stderr, "zentroped: configuration %s: %d error%s\n", path.c_str(),
			errors, errors == 1 ? "" : "s");
		return kExitUsage;
	}
	// Where each list's rules come from: the drop-in files among them.
	for (const list_source &src : cfg.sources)
		printf("zentroped: %s: %zu entr%s from %s\n", src.section, src.entries,
		       src.entries == 1 ? "y" : "ies", src.file.c_str());
	if (cfg.audit_lists) {
		std::string audited;
		for (const list_keys &k : kListKeys)
			if (k.list && (cfg.audit_lists & k.audit_bit))
				audited += std::string(" ") + k.section;
		printf("zentroped: audited, reported but not refused:%s\n", audited.c_str());
	}
	printf("zentroped: configuration %s is ok\n", path.c_str());
	return kExitOk;
}

} // namespace

// Help, version and the check need no privilege, so the options come
// before the check for it.
int main(int argc, char **argv)
{
	std::unique_ptr<System> sys = real_system();
	options o;
	if (int r = parse_options(argc, argv, &o))
		return r;
	switch (o.what) {
	case mode::kDone:
		return kExitOk;
	case mode::kCheck:
		return check(sys.get(), o.config);
	case mode::kReload:
		return request_reload(sys.get());
	case mode::kRun:
		break;
	}
	Daemon d(sys.get());
	return d.run(o.config, argv[0]);
}
