// The supervision task and what it does each cycle.
#pragma once

#include <cstdint>

class ConnectionLock;

// Ends connections whose carrier is gone or whose connect time limit has passed.
void CheckConnections();
// Ends port `index`'s line as a lost carrier: its entry detached (its client's next call says
// "not connected"), the modem hung up and the port back in the pool. The caller holds the port
// lock; `connectionLock` is given back once the entry is detached.
void EndLostLine(uint8_t index, ConnectionLock& connectionLock);
// Closes ports whose device has gone and reopens them once it is back.
void CheckDevices();
// Watches the answering modems for rings and answered calls.
void CheckIncomingCalls();
// Identifies the station on port `index`: 0 with its VPI and address, or 1.
int GetStationAddress(uint8_t index, uint8_t* vpi, uint8_t* address);
// Starts the supervision thread: 0, or 1 when it could not be started.
uint16_t StartTasks();
// The thread's body.
void Task();
