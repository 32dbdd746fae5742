// zentropectl: an administrator's questions to the running zentrope.
#include <cstdio>

#include "ctl.h"

int main(int argc, char **argv)
{
	ctl_options o;
	std::string out, err;
	int r = parse_command_line(argc, argv, &o, &out, &err);
	if (r == kCtlContinue) {
		std::unique_ptr<System> sys = real_system();
		r = run_command(o, { sys.get(), "" }, sys.get(), &out, &err);
	}
	fputs(out.c_str(), stdout);
	fputs(err.c_str(), stderr);
	return r;
}
