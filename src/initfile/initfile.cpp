// Finding the initialisation file and reading it line by line: every line is tested against
// the recognition steps in their fixed order, and the first step that fits handles it.
#include "initfile/initfile.h"

#include <cstdio>
#include <cstring>

#include "initfile/pattern.h"
#include "initfile/statements.h"
#include "korva/zunpro.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

constexpr unsigned kFileNameSize = 64;
constexpr unsigned kLineSize = 256;  // one read takes at most 255 characters
// A sane bound: the largest meaningful file (32 ports, 256 dial entries, stations, sequences) is
// far smaller. A larger one is not read at all rather than read in part.
constexpr uint64_t kMaxFileBytes = 1048576;

// One recognition step: the line fits when a pattern reads between `fewest` and `most` values
// (a pattern without values must fit in full) and `also`, where given, holds.
struct Step {
    const char* pattern;
    const char* alternative;  // tried when `pattern` does not fit; may be null
    unsigned fewest;
    unsigned most;
    bool (*also)(const char* line);
    StatementHandler handle;
};

// PORTS: an "=" somewhere after the key and "NUL" anywhere.
bool AssignsNul(const char* line) {
    return std::strchr(line + 5, '=') != nullptr && std::strstr(line, "NUL") != nullptr;
}

// Steps 1 and 2 see the line as written.
constexpr Step kStepsAsWritten[] = {
    {"MODEM_COMMAND_TIMEOUT= %u", nullptr, 1, 1, nullptr, OnModemCommandTimeout},
    {"AA_GETPLCADDR_TIMEOUT= %u", nullptr, 1, 1, nullptr, OnCallerIdTimeout},
};

// Steps 3 to 20 see it in upper case.
constexpr Step kStepsUpperCase[] = {
    {"PORTS", nullptr, 0, 0, AssignsNul, OnPortsNul},
    {"IGNORE_DSR", nullptr, 0, 0, nullptr, OnIgnoreDsr},
    {"IGNORE_CTS", nullptr, 0, 0, nullptr, OnIgnoreCts},
    {"IGNORE_CALLER_ID", nullptr, 0, 0, nullptr, OnIgnoreCallerId},
    {"COM %u = %s %u , %c , %u , %u %u", nullptr, 6, 7, nullptr, OnCom},
    {"DIAL %u = %s %u %u", nullptr, 3, 4, nullptr, OnDial},
    {"ALARMSEQ %u = %s", nullptr, 2, 2, nullptr, OnAlarmSeq},
    {"ALARMREQ= %s %s %u %c %u", "ALARMREQ = %s %s %u %c %u", 5, 5, nullptr, OnAlarmReq},
    {"STATION= %s %u %u", "STATION = %s %u %u", 3, 3, nullptr, OnStation},
    {"MODEM_RESET= %s", "MODEM_RESET = %s", 1, 1, nullptr, OnModemReset},
    {"MODEM_RESET %u = %s", nullptr, 2, 2, nullptr, OnDialModemReset},
    {"MODEM_AUTO_ANSWER= %s", "MODEM_AUTO_ANSWER = %s", 1, 1, nullptr, OnModemAutoAnswer},
    {"MODEM_RESET_MIN= %u", "MODEM_RESET_MIN = %u", 1, 1, nullptr, OnModemResetMin},
    {"RING_DETECT_RESERVED_SEC= %u", "RING_DETECT_RESERVED_SEC = %u", 1, 1, nullptr,
     OnRingDetectReservedSec},
    {"CONNECT_TIME_LIMIT_MIN = %u", nullptr, 1, 1, nullptr, OnConnectTimeLimitMin},
    {"DIAGNOSE= %c", "DIAGNOSE = %c", 1, 1, nullptr, OnDiagnose},
    {"ALERT_SOUND= %c", "ALERT_SOUND = %c", 1, 1, nullptr, OnAlertSound},
    {"TRACE= %c", "TRACE = %c", 1, 1, nullptr, OnTrace},
    {"MODEM_INIT_PARALLEL= %c", "MODEM_INIT_PARALLEL = %c", 1, 1, nullptr, OnModemInitParallel},
};

bool Fits(const Step& step, const PatternMatch& match) {
    const bool counted = match.count >= step.fewest && match.count <= step.most;
    return counted && (step.most > 0 || match.complete);
}

bool Recognise(const InitLine& line, const Step& step) {
    PatternMatch match = MatchPattern(line.text, step.pattern);
    if (!Fits(step, match) && step.alternative != nullptr)
        match = MatchPattern(line.text, step.alternative);
    if (!Fits(step, match)) return false;
    if (step.also != nullptr && !step.also(line.text)) return false;
    step.handle(line, match);
    return true;
}

template <std::size_t N>
bool RecogniseByFirstStep(const InitLine& line, const Step (&steps)[N]) {
    for (const Step& step : steps)
        if (Recognise(line, step)) return true;
    return false;
}

bool IsComment(const char* text) {
    return std::strncmp(text, "//", 2) == 0 || MatchPattern(text, " // %c").count == 1;
}

void UpperCase(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// The line as it may be quoted in the log: control bytes (the line feed too) and DEL as C escapes,
// so that a line cannot end or overwrite a log line or send a terminal sequences. Bytes from 0x80
// are left alone: they are how UTF-8 text is written.
void Escape(const char* text, char (&out)[kLineSize * 4]) {
    std::size_t used = 0;
    for (; *text != '\0'; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        if (named != nullptr) {
            out[used++] = named[0];
            out[used++] = named[1];
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(out + used, sizeof out - used, "\\x%02x", c);
            used += 4;
        } else {
            out[used++] = static_cast<char>(c);
        }
    }
    out[used] = '\0';
}

// Step 20: a line of blanks up to its line feed is empty; anything else is illegal.
void EmptyOrIllegal(const InitLine& line) {
    const char* p = line.text;
    while (*p == ' ')
        ++p;
    if (*p == '\n') return;
    char quoted[kLineSize * 4];
    Escape(line.text, quoted);
    err(kLog, "KORVA> ReadIntFile() illegal line %u ('%s')in '%s'", line.number, quoted,
        line.fileName);
    SoundTick();
}

void HandleLine(char* text, const InitLine& line) {
    if (IsComment(text)) return;
    if (RecogniseByFirstStep(line, kStepsAsWritten)) return;
    UpperCase(text);
    if (RecogniseByFirstStep(line, kStepsUpperCase)) return;
    EmptyOrIllegal(line);
}

// Reads the next line, or the next piece of at most kLineSize - 1 characters of a longer one,
// with its line feed if it fits. A carriage return just before a line feed belongs to the line
// end, as a text-mode read gives it: it is dropped and does not count towards the piece. A lone
// carriage return stays in the line. The text of a piece ends at its first NUL byte, as with
// fgets: what follows a NUL in that piece is never looked at or quoted. False at the end.
bool ReadLinePiece(std::FILE* file, char (&text)[kLineSize]) {
    unsigned length = 0;
    while (length < kLineSize - 1) {
        int c = std::getc(file);
        if (c == EOF) break;
        if (c == '\r') {
            const int next = std::getc(file);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                std::ungetc(next, file);
        }
        text[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    text[length] = '\0';
    return length > 0;
}

}  // namespace

// Binary mode: the reader handles CR LF itself; a text-mode stream on Windows would already have
// taken the CR away (and stopped at a Ctrl-Z), so the same file would read differently there.
// A name that is there but is no regular file of a sane size ends the search with `refusal` set.
std::FILE* OpenInitFile(const char* base, char* name, uint32_t vpi, char* refusal,
                        std::size_t refusalSize) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // For VPI numbers from 10 on the second name is the first again, simply tried once more.
        if (attempt == 0)
            std::snprintf(name, kFileNameSize, "%s%02u.INT", base, vpi);
        else if (attempt == 1)
            std::snprintf(name, kFileNameSize, "%s%01u.INT", base, vpi);
        else
            std::snprintf(name, kFileNameSize, "%s.INT", base);
        std::FILE* file = platform::OpenRegularFile(name, kMaxFileBytes, refusal, refusalSize);
        if (file != nullptr || refusal[0] != '\0') return file;
    }
    return nullptr;
}

void ReadInitFile(const KorvaRequest* request) {
    char fileName[kFileNameSize];
    char refusal[96];
    std::FILE* file = OpenInitFile("KORVA", fileName, request->vpi, refusal, sizeof refusal);
    if (file == nullptr) {
        if (refusal[0] != '\0')
            err(kLog, "KORVA> ColdStart() Warning, initfile '%s' is %s: not read", fileName,
                refusal);
        else
            err(kLog, "KORVA> ColdStart() Warning, no initfile found");
        SoundAlert();
        return;
    }
    char text[kLineSize];
    uint16_t lineCounter = 0;
    // The bound holds for a file that grows while it is read, too.
    uint64_t bytes = 0;
    while (bytes <= kMaxFileBytes && ReadLinePiece(file, text)) {
        bytes += std::strlen(text);
        ++lineCounter;
        HandleLine(text, InitLine{text, lineCounter, fileName});
    }
    std::fclose(file);
}
