// Moving bytes over a connection's line: send, receive, read time-out and flush. No lock is
// taken: each call is one serial operation on the connection's port, made inside its line
// (LineCall), so that the line cannot end and the port cannot be closed under it unnoticed.
#include "korva/korva.h"
#include "pool/line.h"
#include "serial/serial.h"

namespace {

// A call whose operation was cut because its line ended reports the end (6, or 8 after the
// stop) rather than success: what it moved before the cut is still reported.
int32_t Outcome(const LineCall& call, bool succeeded) {
    if (!succeeded) return call.Failed();
    return call.Ended() ? call.Failed() : KORVA_STATUS_OK;
}

}  // namespace

extern "C" {

KORVA_EXPORT int32_t KORVA_Send(uint32_t reference, const void* data, int32_t count) {
    LineCall call(reference);
    if (call.status() != KORVA_STATUS_OK) return call.status();
    // A negative count cannot be written; it fails rather than being taken as a huge one. A NULL
    // buffer with bytes to send fails as any failed send does (9), before a backend reads it.
    if (count < 0 || (data == nullptr && count > 0)) return KORVA_STATUS_IO_FAILED;
    uint32_t written = 0;
    const auto wanted = static_cast<uint32_t>(count);
    const bool whole = ComWrite(call.handle(), data, wanted, &written) == 0 && written == wanted;
    return whole ? KORVA_STATUS_OK : call.Failed();
}

KORVA_EXPORT int32_t KORVA_Receive(uint32_t reference, void* buffer, int32_t count,
                                   int32_t* received) {
    if (received != nullptr) *received = 0;
    LineCall call(reference);
    if (call.status() != KORVA_STATUS_OK) return call.status();
    // A negative count would be taken as up to 65535 bytes, more than the caller's buffer. A NULL
    // buffer with room asked for fails as a failed read does (9), before any input is taken.
    if (count < 0 || (buffer == nullptr && count > 0)) return KORVA_STATUS_IO_FAILED;
    uint32_t got = 0;
    const int rc = ComRead(call.handle(), buffer, static_cast<uint32_t>(count), &got);
    if (received != nullptr) *received = static_cast<int32_t>(got);
    // A read that got its whole count keeps its success even if the line ended just after.
    if (rc == 0 && got == static_cast<uint32_t>(count)) return KORVA_STATUS_OK;
    return Outcome(call, rc == 0);
}

KORVA_EXPORT int32_t KORVA_Timeout(uint32_t reference, int32_t timeout) {
    LineCall call(reference);
    if (call.status() != KORVA_STATUS_OK) return call.status();
    return ComSetReadTimeout(call.handle(), timeout) != 0 ? KORVA_STATUS_OK : call.Failed();
}

KORVA_EXPORT int32_t KORVA_Flush(uint32_t reference) {
    LineCall call(reference);
    if (call.status() != KORVA_STATUS_OK) return call.status();
    ComHandle handle = call.handle();
    // DTR and RTS are held raised and DSR sensitivity off while the input is discarded; for a
    // port the driver configured, that is the state already in force.
    platform::Dcb saved;
    const bool haveState = handle->GetState(saved);
    if (haveState) {
        platform::Dcb working = saved;
        working.fDsrSensitivity = false;
        working.fDtrControl = platform::kDtrControlEnable;
        working.fRtsControl = platform::kRtsControlEnable;
        handle->SetState(working);
    }
    ComPurgeInput(handle);
    if (haveState) handle->SetState(saved);
    return KORVA_STATUS_OK;
}

}  // extern "C"
