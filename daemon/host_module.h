// Modules built on this host (by DKMS, package zentrope-dkms) for a kernel
// that no carried build fits, and, for every installed kernel, whether some
// module will fit it when it boots.
#ifndef ZENTROPED_HOST_MODULE_H
#define ZENTROPED_HOST_MODULE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle.h"

// The texts identify_kernel() reads, from the generated headers of kernel
// build tree @build: UTS_RELEASE, UTS_VERSION (utsversion.h, else
// compile.h) and Ubuntu's CONFIG_VERSION_SIGNATURE when there. 0; -1 with
// no UTS_RELEASE, -2 with no UTS_VERSION.
int kernel_tree_sources(const std::string &build, system_sources *src);

// Where DKMS puts a module it built for kernel release @rel, in the order
// tried: /lib/modules/<rel>/updates/dkms/ (Debian, Ubuntu, Arch),
// updates/ (SUSE), extra/ (Fedora, RHEL); each zentrope.ko, then .ko.xz.
std::vector<std::string> host_module_paths(const std::string &rel,
					   const std::string &root = "");
// The first of those that is a regular file; "" when none is.
std::string find_host_module(const std::string &rel,
			     const std::string &root = "");
// The module image of a file, a .xz one decompressed: 0, or -1 (logged).
int read_host_module(const std::string &path, std::unique_ptr<uint8_t[]> *image,
		     size_t *size);

// One installed kernel (a release with <root>/lib/modules/R/ and
// <root>/boot/vmlinuz-R), or the running one, which is always listed.
struct kernel_cover {
	std::string release;
	bool running = false;
	// "" when none fits (or none can be told to); else "carried build
	// <platform> <version> abi <codes>", or the host-built module's path.
	std::string module;
	// With no module: the whole problem line, naming what to install.
	std::string hint;
};

// Every kernel, sorted by release, judged as install_module() would judge
// it when it runs: a carried build of @exe first, then a host-built module.
// A kernel that does not run is identified from its headers' generated
// UTS_VERSION, else from its vmlinuz's version string; without either no
// carried build is taken to fit it.
std::vector<kernel_cover> kernel_coverage(const uint8_t *exe, size_t size,
					  const std::string &root = "");
// The same with the running system's texts given (the tests' way in).
std::vector<kernel_cover> kernel_coverage(const uint8_t *exe, size_t size,
					  const system_sources &running,
					  const std::string &root);
// kernel_coverage() of this program's own file (/proc/self/exe): -1
// (logged) when it cannot be read.
int self_coverage(std::vector<kernel_cover> *out, const std::string &root = "");

// One line per kernel without a module (its hint); with @all, also one
// per covered kernel: "kernel R (running): <module>".
std::vector<std::string> coverage_lines(const std::vector<kernel_cover> &covers,
					bool all = false);

#endif
