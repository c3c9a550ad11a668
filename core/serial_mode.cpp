/*
 * Turns a mode text into changes of a terminal's attributes. set_serial_mode reads the current
 * attributes, hands each blank-separated word to apply_word, which looks it up in mode_table and
 * edits the termios copy, and then writes the copy back once. Settings that no word touches keep
 * their present values. Words act from left to right, so "raw icrnl" ends with ICRNL set and
 * "icrnl raw" with it clear.
 */
#include "core/serial_mode.h"

#include <cstring>
#include <sstream>
#include <string>
#include <termios.h>

namespace {

enum mode_kind { control_flags, input_flags, output_flags, local_flags, raw_mode, line_speed };

// For flag words, mask holds the bits to clear and value the bits to set afterwards; for speeds,
// value is the B constant.
struct mode_word {
    const char* word;
    mode_kind kind;
    tcflag_t mask;
    tcflag_t value;
};

// SPEED(9600) gives the word "9600" and the constant B9600 from one number.
#define SPEED(n) {#n, line_speed, 0, B##n}
#define FLAG(word, kind, flag) {word, kind, flag, flag}

const mode_word mode_table[] = {
    SPEED(0), SPEED(50), SPEED(75), SPEED(110), SPEED(134), SPEED(150), SPEED(200), SPEED(300),
    SPEED(600), SPEED(1200), SPEED(1800), SPEED(2400), SPEED(4800), SPEED(9600), SPEED(19200),
    SPEED(38400), SPEED(57600), SPEED(115200), SPEED(230400),
    {"cs7", control_flags, CSIZE, CS7}, {"cs8", control_flags, CSIZE, CS8},
    FLAG("cstopb", control_flags, CSTOPB), FLAG("cread", control_flags, CREAD),
    FLAG("parenb", control_flags, PARENB), FLAG("parodd", control_flags, PARODD),
    FLAG("hubcl", control_flags, HUPCL), FLAG("clocal", control_flags, CLOCAL),
    FLAG("ignbrk", input_flags, IGNBRK), FLAG("brkint", input_flags, BRKINT),
    FLAG("ignpar", input_flags, IGNPAR), FLAG("parmrk", input_flags, PARMRK),
    FLAG("inpck", input_flags, INPCK), FLAG("istrip", input_flags, ISTRIP),
    FLAG("inlcr", input_flags, INLCR), FLAG("igncr", input_flags, IGNCR),
    FLAG("icrnl", input_flags, ICRNL), FLAG("iuclc", input_flags, IUCLC),
    FLAG("ixon", input_flags, IXON), FLAG("ixany", input_flags, IXANY),
    FLAG("ixoff", input_flags, IXOFF), FLAG("imaxbel", input_flags, IMAXBEL),
    FLAG("opost", output_flags, OPOST), FLAG("onlcr", output_flags, ONLCR),
    FLAG("ocrnl", output_flags, OCRNL), FLAG("onocr", output_flags, ONOCR),
    FLAG("onlret", output_flags, ONLRET), FLAG("ofil", output_flags, OFILL),
    FLAG("ofdel", output_flags, OFDEL),
    {"nl0", output_flags, NLDLY, NL0}, {"nl1", output_flags, NLDLY, NL1},
    {"cr0", output_flags, CRDLY, CR0}, {"cr1", output_flags, CRDLY, CR1},
    {"cr2", output_flags, CRDLY, CR2}, {"cr3", output_flags, CRDLY, CR3},
    {"tab0", output_flags, TABDLY, TAB0}, {"tab1", output_flags, TABDLY, TAB1},
    {"tab2", output_flags, TABDLY, TAB2}, {"tab3", output_flags, TABDLY, TAB3},
    {"bs0", output_flags, BSDLY, BS0}, {"bs1", output_flags, BSDLY, BS1},
    {"vt0", output_flags, VTDLY, VT0}, {"vt1", output_flags, VTDLY, VT1},
    {"ff0", output_flags, FFDLY, FF0}, {"ff1", output_flags, FFDLY, FF1},
    FLAG("isig", local_flags, ISIG), FLAG("icanon", local_flags, ICANON),
    FLAG("xcase", local_flags, XCASE), FLAG("echo", local_flags, ECHO),
    FLAG("echoe", local_flags, ECHOE), FLAG("echok", local_flags, ECHOK),
    FLAG("echonl", local_flags, ECHONL), FLAG("noflsh", local_flags, NOFLSH),
    FLAG("tostop", local_flags, TOSTOP), FLAG("echoctl", local_flags, ECHOCTL),
    FLAG("echoprt", local_flags, ECHOPRT), FLAG("echoke", local_flags, ECHOKE),
    FLAG("flusho", local_flags, FLUSHO), FLAG("pendin", local_flags, PENDIN),
    FLAG("iexten", local_flags, IEXTEN), FLAG("tostop", local_flags, TOSTOP),
    {"raw", raw_mode, 0, 0},
};

#undef SPEED
#undef FLAG

// Adding or removing a word means changing this count too.
static_assert(sizeof mode_table / sizeof mode_table[0] == 81, "serial mode table has 81 words");

// Null for raw_mode and line_speed, which apply_word handles before it gets here.
tcflag_t* flags_of(struct termios& tio, mode_kind kind)
{
    switch (kind) {
    case control_flags: return &tio.c_cflag;
    case input_flags: return &tio.c_iflag;
    case output_flags: return &tio.c_oflag;
    case local_flags: return &tio.c_lflag;
    default: return nullptr;
    }
}

// A word that is not in the table leaves tio as it was, and nothing reports it.
void apply_word(struct termios& tio, const std::string& token)
{
    bool clear = !token.empty() && token[0] == '-';
    std::string word = clear ? token.substr(1) : token;
    for (const auto& entry : mode_table) {
        if (word != entry.word)
            continue;
        if (entry.kind == raw_mode) {
            // c_cflag is left alone, so raw does not choose character size or parity; that takes
            // words such as cs8 or -parenb.
            tio.c_iflag = 0;
            tio.c_oflag = 0;
            tio.c_lflag = 0;
            // With these two values a blocking read waits, without a time limit, for at least one
            // byte.
            tio.c_cc[VMIN] = 1;
            tio.c_cc[VTIME] = 0;
        } else if (entry.kind == line_speed) {
            cfsetispeed(&tio, entry.value);
            cfsetospeed(&tio, entry.value);
        } else {
            // The whole field is cleared before the value goes in. With the usual Linux values,
            // CS8 is 0x30 and CS7 is 0x20, so going from cs8 to cs7 by OR alone would leave 0x30,
            // still eight bits.
            tcflag_t* flags = flags_of(tio, entry.kind);
            *flags &= ~entry.mask;
            if (!clear)
                *flags |= entry.value;
        }
        return;
    }
}

} // namespace

int set_serial_mode(int fd, const char* mode)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return -1;
    // A null mode counts as empty text: the attributes are written back unchanged.
    std::istringstream words(mode ? mode : "");
    std::string token;
    while (words >> token)
        apply_word(tio, token);
    return tcsetattr(fd, TCSANOW, &tio) != 0 ? -1 : 0;
}
