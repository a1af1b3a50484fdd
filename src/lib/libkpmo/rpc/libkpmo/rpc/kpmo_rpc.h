// The whole kpp/kpps service: the server core with every command group.
#pragma once

// Sets the server's defaults and hands it every group's commands and ioctl
// operations (the first call only); starts the device-information worker. 0.
int libkpmo_init(void);
// Stops the server and frees what libkpmo_init and the start took; 0.
int libkpmo_exit(void);
