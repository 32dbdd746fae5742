# Sourced by suites that run dynamic programs: the host's loader and C
# library go where the program's loader path and the loader's built-in
# search path name them, with zt_tool_dyn in /bin.
mkdir -p /lib64 /lib/x86_64-linux-gnu
cp /data/ld-linux-x86-64.so.2 /lib64/ && cp /data/libc.so.6 /lib/x86_64-linux-gnu/ &&
	cp /data/zt_tool_dyn /bin/ &&
	chmod 0755 /lib64/ld-linux-x86-64.so.2 /lib/x86_64-linux-gnu/libc.so.6 /bin/zt_tool_dyn ||
	{ echo "$0: cannot install the loader"; exit 1; }
