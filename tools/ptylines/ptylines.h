/* Modem lines for pseudo-terminals: the far side's API (tests and benchmarks only).
 *
 * A Linux pseudo-terminal has no modem lines: TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET and
 * TIOCMIWAIT fail on it with ENOTTY. libkorva_ptylines_preload.so, loaded into the program under
 * test with LD_PRELOAD, answers them for every pty slave descriptor from a small table shared
 * by every process that plays either end, one slot per pty number:
 *
 *   - the far side (the program that holds the master and plays the modem) raises and drops
 *     DCD, DSR, CTS and RI with this API;
 *   - the near side (the program under test, on the slave) reads them with TIOCMGET, waits for
 *     their changes with TIOCMIWAIT, and sets DTR and RTS with TIOCMBIS/TIOCMBIC/TIOCMSET;
 *   - as on a UART, DTR and RTS rise when the near side opens the slave (at a rate other than
 *     0) and drop when it closes its last descriptor of the slave with HUPCL set, or sets the
 *     output rate to 0 (B0); leaving B0 raises them again;
 *   - the far side reads DTR and RTS, counts their changes and waits for them with a deadline.
 *
 * The table is the file named by KORVA_PTY_LINES or, without it, the shared-memory object
 * "/korva-ptylines.<uid>.<layout>" (/dev/shm): both sides find it without being told. Whoever
 * comes first makes it (mode 0600); a file not owned by the caller, or one of another layout (made
 * by another version of this library: remove it), is refused.
 *
 *     int pty = ptylines_number("/dev/pts/7");   // or ptylines_number_of_fd(slave)
 *     ptylines_reset(pty);                        // every line low, counts 0: take it
 *     ptylines_raise(pty, PTYLINES_DSR | PTYLINES_CTS);
 *     unsigned drops = ptylines_drops(pty, PTYLINES_DTR);
 *     ...                                         // the program under test hangs up
 *     if (ptylines_wait_drop(pty, PTYLINES_DTR, drops, 5000) != 0) ...  // DTR never fell
 *
 * Reset a pty's slot when taking the pty, before the program under test opens the slave: pty
 * numbers are reused, and a slot keeps what its last user left. Every function attaches to the
 * table on first use; those that return an int return -1 with errno on failure (EINVAL for a
 * line the caller may not set or a bad pty number, ENOTTY for what is no pty slave, ETIMEDOUT
 * for a deadline that passed), those that return a count or lines return 0.
 *
 * Differences from a UART: TIOCMIWAIT reports every edge of RI, not only the trailing one, and
 * returns EIO once the master has been closed; "last descriptor" means the last one in the
 * closing process (descriptors of the slave held by other processes are not seen), and only
 * open(), openat() and close() are watched (not fopen, close_range, dup2 over the descriptor, or
 * the C library's other internal opens and closes).
 *
 * In CMake (not for the Windows builds): link the far side with korva_ptylines and run the program
 * under test with LD_PRELOAD=$<TARGET_FILE:korva_ptylines_preload> (add
 * ASAN_OPTIONS=verify_asan_link_order=0 under AddressSanitizer). Both may be the same process.
 */
#ifndef KORVA_PTYLINES_H
#define KORVA_PTYLINES_H

#ifdef __cplusplus
extern "C" {
#endif

/* The lines, with the values of their TIOCM_* bits. */
#define PTYLINES_DTR 0x002u /* near side */
#define PTYLINES_RTS 0x004u /* near side */
#define PTYLINES_CTS 0x020u /* far side */
#define PTYLINES_DCD 0x040u /* far side (TIOCM_CAR) */
#define PTYLINES_RI 0x080u  /* far side (TIOCM_RNG) */
#define PTYLINES_DSR 0x100u /* far side */
#define PTYLINES_FAR_LINES (PTYLINES_CTS | PTYLINES_DCD | PTYLINES_RI | PTYLINES_DSR)
#define PTYLINES_NEAR_LINES (PTYLINES_DTR | PTYLINES_RTS)

/* Maps the table; 0 or -1. Called by every other function; calling it first reports failure
 * early. */
int ptylines_attach(void);
/* 1 when this process's ioctl answers the modem lines of a pty slave (the preload is in), else
 * 0. Opens and closes a pseudo-terminal to find out. */
int ptylines_preloaded(void);

/* The pty number of a slave path ("/dev/pts/7" -> 7) or descriptor, or -1. */
int ptylines_number(const char* slave_path);
int ptylines_number_of_fd(int fd);

/* Every line low and every count 0. */
int ptylines_reset(int pty);
/* Far-side lines only (PTYLINES_FAR_LINES); others are refused with EINVAL. */
int ptylines_raise(int pty, unsigned lines);
int ptylines_drop(int pty, unsigned lines);

/* Every line that is up, far and near side (what TIOCMGET reports); 0 when none or on failure. */
unsigned ptylines_lines(int pty);
/* How often one line (a single PTYLINES_ bit) changed, and how often it fell, since the reset. */
unsigned ptylines_changes(int pty, unsigned line);
unsigned ptylines_drops(int pty, unsigned line);
/* How often a TIOCMIWAIT on the pty went to sleep, after it had looked at the lines: a far side
 * that sees this count grow knows that a waiter has seen every change made before. */
unsigned ptylines_near_waits(int pty);
/* The same for the far side's waits below: the near side (or a test) that sees it grow knows that
 * a far side waits. */
unsigned ptylines_far_waits(int pty);
/* Waits until the line's change count, or its drop count, is no longer `seen`; 0, or -1 with
 * ETIMEDOUT when no change was seen within `timeout_ms` milliseconds (real time). */
int ptylines_wait_change(int pty, unsigned line, unsigned seen, int timeout_ms);
int ptylines_wait_drop(int pty, unsigned line, unsigned seen, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KORVA_PTYLINES_H */
