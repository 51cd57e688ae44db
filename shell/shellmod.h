// The shell's module start and end: the locks of the users and lines views.
#pragma once
#include "platform/semaphor.h"

// Guards the user list the users view reads, and the rows of the lines view.
extern CSEMAPHORE* UserListLock;
extern CSEMAPHORE* LineListLock;

// Run before and after the main routine.
void ShellModuleInit();
void ShellModuleExit();
