// A minimal FUSE file system for the guest: one flat directory of empty
// regular files, kept in a set of names; files are created on request.
// It speaks the kernel's protocol on /dev/fuse itself, with no library,
// and serves in a forked child until the mount goes away.
#ifndef ZT_VM_GUEST_FUSE_SERVER_H
#define ZT_VM_GUEST_FUSE_SERVER_H

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace zt {

// Mounts a FUSE file system at a directory and answers the kernel's requests on /dev/fuse in a
// forked child, whose map gives each created name an inode number. Every file it reports is an
// empty regular file under one root directory. Start must succeed for the destructor to act: the
// destructor detaches the mount, then kills and reaps the child.
class FuseServer {
public:
	// Mounts at @mnt, readable and writable by every user; false when
	// the kernel has no FUSE.
	bool Start(const std::string &mnt)
	{
		mnt_ = mnt;
		int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
		if (fd < 0)
			return false;
		const std::string opts = "fd=" + std::to_string(fd) +
					 ",rootmode=40000,user_id=0,group_id=0,allow_other";
		if (mount("zt", mnt.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str())) {
			close(fd);
			return false;
		}
		pid_ = fork();
		if (pid_ == 0) {
			Serve(fd);
			_exit(0);
		}
		// The parent drops its copy of the descriptor, so only the serving child holds the
		// connection open.
		close(fd);
		return pid_ > 0;
	}
	~FuseServer()
	{
		if (pid_ <= 0)
			return;
		// MNT_DETACH lets the unmount go ahead even while files under the mount are still open.
		umount2(mnt_.c_str(), MNT_DETACH);
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}

private:
	static void Attr(fuse_attr *a, uint64_t ino)
	{
		memset(a, 0, sizeof(*a));
		a->ino = ino;
		a->mode = ino == FUSE_ROOT_ID ? (S_IFDIR | 0777) : (S_IFREG | 0666);
		a->nlink = 1;
		a->blksize = 4096;
	}
	static void Entry(fuse_entry_out *e, uint64_t ino)
	{
		memset(e, 0, sizeof(*e));
		e->nodeid = ino;
		Attr(&e->attr, ino);
	}
	static void Reply(int fd, uint64_t unique, int error, const void *arg = nullptr,
			  size_t len = 0)
	{
		std::vector<char> out(sizeof(fuse_out_header) + len);
		// The protocol carries errors negated, so an ENOENT reply goes out as -ENOENT.
		fuse_out_header h{ static_cast<uint32_t>(out.size()), -error, unique };
		memcpy(out.data(), &h, sizeof(h));
		if (len)
			memcpy(out.data() + sizeof(h), arg, len);
		(void)!write(fd, out.data(), out.size());
	}

	void Serve(int fd)
	{
		std::vector<char> buf(FUSE_MIN_READ_BUFFER + 65536);
		std::map<std::string, uint64_t> names;
		uint64_t next = FUSE_ROOT_ID + 1;
		for (;;) {
			ssize_t n = read(fd, buf.data(), buf.size());
			// A read can fail with ENOENT when the request it was about to return was interrupted,
			// so the loop reads again.
			if (n < 0 && (errno == EINTR || errno == ENOENT))
				continue;
			if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
				return;	// unmounted
			const auto *in = reinterpret_cast<const fuse_in_header *>(buf.data());
			const char *arg = buf.data() + sizeof(*in);
			switch (in->opcode) {
			case FUSE_INIT: {
				fuse_init_out o{};
				o.major = FUSE_KERNEL_VERSION;
				// The minor version fixes the layout of the reply structs the kernel expects from
				// this server.
				o.minor = 31;
				o.max_write = 4096;
				o.max_readahead = 4096;
				Reply(fd, in->unique, 0, &o, sizeof(o));
				break;
			}
			case FUSE_LOOKUP: {
				auto it = names.find(arg);
				if (it == names.end()) {
					Reply(fd, in->unique, ENOENT);
					break;
				}
				fuse_entry_out e;
				Entry(&e, it->second);
				Reply(fd, in->unique, 0, &e, sizeof(e));
				break;
			}
			case FUSE_CREATE: {
				const char *name = arg + sizeof(fuse_create_in);
				// A new name is inserted with inode 0, which no file ever has, since numbering
				// starts above the root. Creating "a" then "b" gives 2 and 3, and creating "a"
				// again keeps 2.
				uint64_t &ino = names[name];
				if (!ino)
					ino = next++;
				struct {
					fuse_entry_out e;
					fuse_open_out o;
				} r{};
				Entry(&r.e, ino);
				Reply(fd, in->unique, 0, &r, sizeof(r));
				break;
			}
			case FUSE_GETATTR:
			case FUSE_SETATTR: {
				fuse_attr_out o{};
				// Requested changes are ignored; the attributes are the same on every reply.
				Attr(&o.attr, in->nodeid);
				Reply(fd, in->unique, 0, &o, sizeof(o));
				break;
			}
			case FUSE_OPEN:
			case FUSE_OPENDIR: {
				fuse_open_out o{};
				Reply(fd, in->unique, 0, &o, sizeof(o));
				break;
			}
			// A read answered with no data is end of file, which matches the empty files.
			case FUSE_READ:
			case FUSE_RELEASE:
			case FUSE_RELEASEDIR:
			case FUSE_FLUSH:
				Reply(fd, in->unique, 0);
				break;
			// The kernel expects no reply to these requests.
			case FUSE_FORGET:
			case FUSE_BATCH_FORGET:
			case FUSE_INTERRUPT:
				break;
			default:
				Reply(fd, in->unique, ENOSYS);
			}
		}
	}

	std::string mnt_;
	pid_t pid_ = -1;
};

} // namespace zt

#endif // ZT_VM_GUEST_FUSE_SERVER_H
