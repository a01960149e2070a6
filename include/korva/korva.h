/*
 * KORVA modem-pool driver: the functions other drivers of the host (client drivers) call to use
 * a modem line. This header is the contract; the README tells the same at more length.
 *
 * References. A connection reference is a small number (0..254) handed out by KORVA_Connect,
 * or written into an answer-call gate ($Avv-ppp) for an incoming call; only its low 16 bits are
 * looked at. It is the client's from then until its KORVA_Disconnect returns; after that the
 * driver may give the same number to a new connection.
 *
 * Statuses. Every function returns one of the KORVA_STATUS_* codes. The checks come first, in
 * this order, and the first that fails is returned: 5 (cold start has not completed), 8 (the
 * driver has stopped), 7 (a bad reference: 255 or above, or not in use), and for Send,
 * Receive, Timeout and Flush 6 (the line has ended: carrier lost, connect time limit, the
 * host's "NUL", a lost device). Each function below lists what else it returns.
 *
 * The end of a line. A line may end under the client at any time (the carrier drops). A call
 * waiting on the line then returns 6 at once (8 when the driver stops), and every later data
 * call returns 6. The connection entry stays allocated until the client calls KORVA_Disconnect:
 * call it after a 6 too, always, or the table (255 entries) fills and dials return 13.
 *
 * Threads. Any thread of the host process may call these functions, several at once, on
 * different references; one line may have a send and a receive under way at the same time on
 * two threads. Do not call them from inside the host services the driver calls (err,
 * ZunPutGateVal and the others of zunpro.h): those run on the driver's threads, which would
 * wait for the call. KORVA_Connect and KORVA_Disconnect talk to a modem and take seconds; the
 * data calls wait at most the line's read time-out (Receive) or until the bytes are written.
 *
 * Buffers. The caller owns every buffer. The driver reads or writes it only during the call
 * and keeps no pointer to it; it never writes more than `count` bytes.
 *
 * Time-outs are in units of 10 ms.
 */
#ifndef KORVA_KORVA_H
#define KORVA_KORVA_H

#include <stdint.h>

#include "korva/vpi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum KorvaStatus {
    KORVA_STATUS_OK = 0,             /* done */
    KORVA_STATUS_NOT_READY = 5,      /* cold start has not completed */
    KORVA_STATUS_NOT_CONNECTED = 6,  /* the connection has no line any more */
    KORVA_STATUS_BAD_REFERENCE = 7,  /* 255 or above, or not in use */
    KORVA_STATUS_STOPPED = 8,        /* the driver has stopped */
    KORVA_STATUS_IO_FAILED = 9,      /* the serial operation failed */
    KORVA_STATUS_BAD_DIAL_ENTRY = 10, /* 0, above 256, or not defined */
    KORVA_STATUS_NO_MODEM = 11,      /* no modem free for this dial entry */
    KORVA_STATUS_NO_CARRIER = 12,    /* the remote side did not answer */
    KORVA_STATUS_TABLE_FULL = 13     /* connection table full */
};

/* Dials dial entry `dialEntry` (1..256) on the first free dial-out modem that may serve it,
 * trying the next one when a modem does not respond or the far end gives no carrier, and
 * waits for the carrier as long as the dial entry says. `connectTimeout` (10 ms units) becomes
 * the connected line's read time-out (see KORVA_Timeout). `reference` must not be NULL; it is
 * written only on 0.
 *   0   connected: *reference names the line.
 *   5, 8 as above; 8 also when the driver stops during the dial (the modem is hung up).
 *   7   `reference` is NULL (nothing is dialled).
 *   10  the dial entry is 0, above 256, or not defined by the initialisation file.
 *   11  no modem is free for this entry, or every one tried gave up.
 *   12  no carrier (or DSR or CTS off when not ignored); the modem was hung up.
 *   13  the carrier came but the connection table is full; the modem was hung up.
 * Takes seconds: the modem dialogue of each modem tried, then the wait for the carrier. */
KORVA_EXPORT int32_t KORVA_Connect(uint16_t dialEntry, int32_t connectTimeout,
                                   uint16_t* reference);

/* Ends the connection: hangs its modem up if the line still has one, gives the port back to
 * the pool and frees the reference. Returns when the modem has been hung up (seconds).
 *   0   done; also for a line that had already ended (after a 6 from a data call), which has
 *       no modem left to hang up and is only freed.
 *   0   also for a second KORVA_Disconnect of the same reference made while the first has not
 *       yet returned: the first one ends the line.
 *   5, 7, 8 as above. A KORVA_Disconnect after the first one returned gets 7 while the number
 *       is unused; but the driver may already have given that number to a new connection,
 *       which it would then end: never disconnect a reference twice.
 * After the stop (8) the driver has hung up every line itself. */
KORVA_EXPORT int32_t KORVA_Disconnect(uint32_t reference);

/* Writes all `count` bytes of `data` to the line.
 *   0   every byte went out.
 *   5, 6, 7, 8 as above; 6 (8 at the stop) also when the line ends during the write.
 *   9   not every byte went out (how many did is not reported), `count` is negative, or `data`
 *       is NULL with a non-zero `count` (no memory is touched). */
KORVA_EXPORT int32_t KORVA_Send(uint32_t reference, const void* data, int32_t count);

/* One read of up to `count` bytes (1..65535) into `buffer`: it ends when `count` bytes have
 * arrived, or when the line's read time-out has passed since the call began, with what came.
 * `received` may be NULL; when it is not, it is set to the number of bytes stored, 0 when the
 * call fails before reading.
 *   0   at least one byte arrived; *received says how many.
 *   5, 7, 8 as above.
 *   6   the line has ended, or ended during the read (8 at the stop): *received holds the
 *       bytes that came before; a byte that arrives after the end is never returned.
 *   9   nothing arrived within the read time-out (for a read, not a fault), the read failed,
 *       `count` is 0, negative or a multiple of 65536, or `buffer` is NULL with a non-zero
 *       `count`. A `count` above 65535 is taken modulo 65536. */
KORVA_EXPORT int32_t KORVA_Receive(uint32_t reference, void* buffer, int32_t count,
                                   int32_t* received);

/* Sets the line's read time-out for KORVA_Receive, in 10 ms units (0..429496729); 0 means a
 * read waits until its whole count has arrived or the line ends. It stays until changed.
 *   0   set.
 *   5, 6, 7, 8 as above.
 *   9   negative or too large (nothing changes), or the device refused it; also when the
 *       previous time-out was 0, although the new one has then been set. */
KORVA_EXPORT int32_t KORVA_Timeout(uint32_t reference, int32_t timeout);

/* Discards the input that has arrived on the line and not been read.
 *   0   after the checks, whatever the device did.
 *   5, 6, 7, 8 as above. */
KORVA_EXPORT int32_t KORVA_Flush(uint32_t reference);

#ifdef __cplusplus
}
#endif

#endif /* KORVA_KORVA_H */
