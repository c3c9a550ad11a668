// The TS multiplexer core: turns time-stamped frames, queued per input in block
// FIFOs, into an MPEG-2 transport stream. It packs frames into PES packets, cuts
// them into 188-byte TS packets, interleaves the inputs by decoding time, puts a
// PAT and PMTs (and, when configured, an SDT) built with libdvbpsi at the head of
// every cycle, places and dates the PCRs, and hands each cycle's packets to its
// owner's output function. Unlocked: the owner makes one call at a time.
#pragma once

#include "outputs/ts_block.h"
#include "outputs/ts_pes.h"

#include <cstdint>
#include <string>
#include <vector>

struct ts_mux_config {
    int64_t shaping = 0;   // ms
    int64_t pcr = 0;       // ms
    int64_t dts_delay = 0; // ms
    int64_t tsid = 0;      // 0: unset
    int64_t netid = 0;
    int64_t pmt_pid = 0;
    int64_t video_pid = 0;
    int64_t audio_pid = 0;
    int64_t spu_pid = 0;
    uint8_t es_id_pid = 0;
    uint8_t data_alignment = 0;
    uint8_t use_key_frames = 0;
    const char* mux_pmt = nullptr;     // es ids per program, 0 starts the next program
    const char* sdt_desc = nullptr;    // "provider,name,provider,name..."
    const char* program_pmt = nullptr; // program numbers
};

// The per-input state of the core.
struct ts_stream {
    int i_pid = 0;
    int i_stream_type = 0;
    int i_stream_id = 0; // 0x00-0xFF, or 0xFD00 | extension
    int i_continuity_counter = 0;
    bool b_discontinuity = false;
    int i_es_id = 0;
    uint32_t i_bih_codec = 0; // private video codecs (stream type 0xA0)
    int i_bih_width = 0;
    int i_bih_height = 0;
    std::vector<uint8_t> extra;
    int i_langs = 0;
    std::vector<uint8_t> lang; // 4 bytes per language: 3-letter code, audio type 0
    ts_block_fifo chain_pes;   // PES packets not yet sent
    int64_t i_pes_dts = 0;
    int64_t i_pes_length = 0;
    size_t i_pes_used = 0; // bytes of the first PES already sent
    bool b_key_frame = false;
};

struct ts_input {
    es_format_t fmt;
    ts_block_fifo* p_fifo = nullptr;
    ts_stream* p_stream = nullptr;
};

struct ts_mux_sys;

struct ts_multiplexer {
    // Supplied by the owner.
    void* p_owner = nullptr;
    void (*pf_output)(void* owner, block_t* chain) = nullptr; // takes over the chain
    ts_input** pp_inputs = nullptr;
    int i_inputs = 0;
    // The core's state, from open to close.
    ts_mux_sys* p_sys = nullptr;
};

constexpr int TS_MAX_PMT = 64;
constexpr int TS_MAX_PMT_PID = 64;

// 0, or -2 when memory runs out (nothing kept).
int ts_multiplexer_open(ts_multiplexer* mux, const ts_mux_config& config);
// 0; -1 for an unknown codec (nothing kept); -2 when memory runs out.
int ts_multiplexer_add_input(ts_multiplexer* mux, ts_input* input);
int ts_multiplexer_remove_input(ts_multiplexer* mux, ts_input* input);
// Multiplexes as much as the queued data allows. With flush the cycle goes no
// further than the PCR stream's data already queued.
int ts_multiplexer_mux(ts_multiplexer* mux, bool flush);
void ts_multiplexer_close(ts_multiplexer* mux);

// What open made of the configuration, for the owner's checks.
struct ts_mux_info {
    int tsid, netid, pat_version, pmt_version, pcr_pid;
    int64_t shaping_us, pcr_delay_us, dts_delay_us;
};
ts_mux_info ts_multiplexer_info(const ts_multiplexer* mux);
