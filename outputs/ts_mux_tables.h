// The inner state of the TS multiplexer core and its PSI tables: PAT, PMTs (with
// the MPEG-4 IOD and the per-stream descriptors) and SDT, built with libdvbpsi and
// cut into TS packets. Only the core's own files include this header.
#pragma once

#include "outputs/ts_multiplexer.h"

#include <cstdint>
#include <string>

struct dvbpsi_s;

// A PSI table's TS stream: its PID and continuity counter.
struct ts_psi_stream {
    int i_pid = 0;
    int i_continuity_counter = 0;
    bool b_discontinuity = false;
};

struct ts_mux_sys {
    int i_pcr_pid = 0x1FFF;
    ts_input* p_pcr_input = nullptr;
    int i_num_pmt = 1;
    struct es_program {
        int i_es_id;
        int i_pmt; // program index
    };
    es_program es_map[TS_MAX_PMT_PID - 1];
    int i_es_map = 0;
    bool b_es_id_pid = false;
    bool b_sdt = false;
    int i_tsid = 0;
    int i_netid = 0;
    int i_pat_version = 0;
    int i_pmt_version = 0;
    int i_pid_free = 0;
    int64_t i_pid_video = 0;
    int64_t i_pid_audio = 0;
    int64_t i_pid_spu = 0;
    ts_psi_stream pat;
    ts_psi_stream pmt[TS_MAX_PMT];
    int i_pmt_program_number[TS_MAX_PMT] = {};
    std::string sdt_provider[TS_MAX_PMT];
    std::string sdt_name[TS_MAX_PMT];
    bool sdt_named[TS_MAX_PMT] = {};
    ts_psi_stream sdt;
    int i_mpeg4_streams = 0;
    bool b_data_alignment = false;
    int64_t i_shaping_delay = 0;
    int64_t i_pcr_delay = 0;
    int64_t i_dts_delay = 0;
    bool b_use_key_frames = false;
    int64_t i_pcr = 0; // time of the last PCR
    dvbpsi_s* p_dvbpsi = nullptr;
};

// The PAT, the PMTs and (when on) the SDT as a chain of TS packets dated dts.
// Without memory for the PMT tables only the PAT is written; nullptr when
// nothing could be built.
block_t* ts_psi_tables(ts_multiplexer* mux, int64_t dts);
