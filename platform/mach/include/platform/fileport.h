// File ports: a send-type right that holds a duplicate of a descriptor; sent
// with move-send it travels as the descriptor itself.
#pragma once
#include "platform/mach.h"

typedef mach_port_t fileport_t;

// 0, or -1 with errno (the port is left empty).
int fileport_makeport(int fd, fileport_t* port);
// A new descriptor for the port's file, or -1.
int fileport_makefd(fileport_t port);
