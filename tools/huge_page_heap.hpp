#pragma once

// The commands that build records at device scale (dump, diff, pack and
// the profile commands) fill hundreds of megabytes of fresh heap memory;
// where the kernel gives transparent huge pages only to memory that asks,
// each 4 KiB page then costs a fault. glibc's malloc asks when the process
// starts with its hugetlb tunable set, so for those commands the tool runs
// itself again once with it set. Other commands start as they are, and
// where the tunable is set already, huge pages are not offered on request,
// or anything fails, the command just runs.
void use_huge_page_heap(int argc, char** argv);
