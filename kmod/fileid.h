/* SPDX-License-Identifier: GPL-2.0 */
#ifndef ZENTROPE_FILEID_H
#define ZENTROPE_FILEID_H

#include <linux/types.h>

/*
 * Device of @path's file system and its inode number; 0 or -errno. May
 * sleep: callers resolve a path before they take a list's lock.
 */
int zt_path_identity(const char *path, u32 *dev, u64 *ino);

#endif /* ZENTROPE_FILEID_H */
