// Serial primitives: opening a port entry's device with the driver's line settings, reads and
// writes under the device's read time-out (10 ms units), purging input and the modem signals.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "state/state.h"

using ComHandle = platform::SerialDevice*;  // nullptr = none

// Modem signal byte.
enum : uint8_t {
    kSigDTR = 0x01,
    kSigRTS = 0x02,
    kSigCTS = 0x10,
    kSigDSR = 0x20,
    kSigRIN = 0x40,
    kSigDCD = 0x80,
};

// A port's device is never closed while a call is inside it: whoever takes the device from
// Ports[i].device holds a DeviceUse for as long as it uses the handle, and MMCloseCom first
// takes the device away from the port, wakes every call inside it (SerialDevice::Interrupt),
// waits until the last use has ended and only then closes it. A handle cannot outlive its
// device, and a device slot is never reused under a caller that still holds its old handle.
class DeviceUse {
  public:
    explicit DeviceUse(uint8_t index);
    ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;

    // The port's device, or nullptr when the port has none (or is being closed).
    ComHandle handle() const { return handle_; }

  private:
    PortEntry* port_;
    ComHandle handle_;
};

// For calls that hold a port's device through a count of their own which the close also waits
// for (PortEntry::lineCalls): the last of them leaving wakes a close that waits.
void WakeWaitingClose();

// A pause inside a modem dialogue on `handle`: `ms` of driver time, or less when the device is
// being closed meanwhile ("NUL", a lost device, the unloading), since nothing of the dialogue
// can go on then. True when the whole pause passed; a pause on no device ends at once.
bool PauseOn(ComHandle handle, uint32_t ms);
// Whether `handle` is being closed (or is none): its dialogue's waits end, its calls fail.
bool Closing(ComHandle handle);

// Opens and configures the entry's device; the handle, or nullptr (and why, when asked). Logs
// nothing.
ComHandle MMOpenCom(const PortEntry& port, platform::OpenFailure* why = nullptr);
// Closes port `index`'s device once no call is inside it: 0 closed (handle none), 2 the close
// failed (handle kept, its calls failing). Never called while the caller holds a DeviceUse.
int MMCloseCom(uint8_t index);
// Takes every port's device away and closes it, without logging and without waiting: a device
// that a call is still inside is only interrupted. For unloading, when no call should be inside.
void ReleasePortDevices();
// Wakes every call inside the ports' devices and makes later ones fail; the devices stay with
// their ports until they are closed. For the driver's stop.
void InterruptPortDevices();

// 0 opened; 1 not opened or time-outs not set; 4 settings not read; 5 settings not applied.
int ComOpen(const char* name, uint32_t baudRate, uint16_t dataBits, uint16_t stopBits,
            uint16_t parity, uint16_t options, ComHandle* handle,
            platform::OpenFailure* why = nullptr);
// 0 closed, 7 the close failed.
int ComClose(ComHandle handle);
// The previous read time-out in 10 ms units, or 0 when the time-outs could not be read/written.
int32_t ComSetReadTimeout(ComHandle handle, int32_t timeout);
// 0 done, 1 a read failed while discarding.
int ComPurgeInput(ComHandle handle);
// 0 all written, 2 fewer written, 7 the write failed. `written` may be null.
int ComWrite(ComHandle handle, const void* data, uint32_t count, uint32_t* written);
// 0 at least one byte, 7 nothing or failed. `count` is taken modulo 65536. `received` may be
// null; it is 0 after a failure.
int ComRead(ComHandle handle, void* buffer, uint32_t count, uint32_t* received);
// 0 exactly count bytes written, else 2.
int ComWriteAll(const void* data, uint32_t count, ComHandle handle);
// 0 exactly the expected count received, else 1.
int ComReadAll(void* buffer, uint32_t expected, ComHandle handle);
// Selector 'f': the output pair (always 0x03); anything else ('g'): the input signals.
uint8_t GetModemSignals(uint8_t index, char selector);

// The settings ComOpen applies to the DCB read from the device (exposed for tests).
void ApplyLineSettings(platform::Dcb& dcb, uint32_t baudRate, uint16_t dataBits, uint16_t stopBits,
                       uint16_t parity, uint16_t options);
