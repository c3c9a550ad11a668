// The MPEG-TS writer of the HTTP-TS and HLS outputs: one service with PAT, PMT, SDT
// and a Time and Date Table in local time (PID 0x0014), PES packets with PTS, the PCR,
// and in constant-rate mode null and PCR-only packets that hold the mux rate.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "outputs/container_writer.h"
#include "outputs/ts_payload.h"
#include "outputs/ts_sections.h"

enum ts_flags {
    ts_resend_headers = 1,
    ts_latm = 2,
    ts_pat_pmt_at_frames = 4,
    ts_system_b = 8,
    ts_initial_discontinuity = 16,
};

// The clock the TDT reads (calendar seconds); tests replace it. Null restores time().
void ts_writer_set_clock(time_t (*clock)());

class ts_writer : public container_writer {
public:
    // Leaves the continuity counters and tables to the next writer of the stream.
    ~ts_writer() override;

protected:
    int parse_options(AVDictionary** options) override;
    int write_header() override;
    int write_packet(const writer_packet& pkt) override;
    int drain() override;
    int write_trailer() override;
    // Each PID carries its own time stamps and the PCR runs the configured delay
    // behind the video: a live audio frame that arrives after a later video frame
    // is still well ahead of the PCR, so packets leave as they come.
    bool interleaved() const override { return false; }

private:
    struct stream_state {
        int pid = 0;
        int cc = 15;
        bool discontinuity = false;
        std::vector<uint8_t> payload;  // gathered audio frames
        size_t payload_size = 0;
        int64_t payload_pts = AV_NOPTS_VALUE, payload_dts = AV_NOPTS_VALUE;
        bool payload_key = false;
        bool first_pts_check = true;
        bool prev_payload_key = false;
        int64_t frames = 0;
        AVRational user_tb{1, 90000};
        bool adts = false;  // raw AAC gets an ADTS header of these fields
        adts_config adts_cfg;
        int opus_pending_trim_start = 0;
        int opus_queued_samples = 0;
    };

    int init_streams();
    int stream_type(size_t index) const;
    std::vector<uint8_t> descriptors(size_t index) const;
    void write_gathered(size_t index);
    // One PES of prefix (may be empty) and payload, cut into TS packets.
    void write_pes(size_t index, const uint8_t* prefix, size_t prefix_size, const uint8_t* payload, size_t size,
                   int64_t pts, int64_t dts, bool key);
    void write_pes(size_t index, const uint8_t* payload, size_t size, int64_t pts, int64_t dts, bool key)
    {
        write_pes(index, nullptr, 0, payload, size, pts, dts, key);
    }
    // The sealed PAT, PMT and SDT sections of version_, built when first written.
    void build_tables();
    void retransmit_si(bool force_pat, int64_t dts);
    void write_pat_pmt(int64_t dts);
    std::vector<uint8_t> pmt_section_body();
    std::vector<uint8_t> tables_signature();
    void take_carry();
    void write_pat();
    void write_pmt();
    void write_sdt();
    void write_tdt();
    void write_pcr_only(stream_state& s);
    void write_null();
    // The next PCR of the PCR stream is flagged as a jump of its clock.
    void mark_pcr_discontinuity();
    void emit(const uint8_t* packet);
    int64_t output_pcr() const;

    // Options.
    int tsid_ = 1, onid_ = 0xFF01, service_id_ = 1, service_type_ = 1;
    int pmt_start_pid_ = 0x1000, start_pid_ = 0x100, m2ts_mode_ = -1;
    int mux_rate_ = 1, pes_payload_size_ = 2930, flags_ = 0, copyts_ = -1;
    int tables_version_ = 0, omit_video_pes_length_ = 1, pcr_period_ms_ = 20;
    double pat_period_ = 2147483647, sdt_period_ = 2147483647;
    int tdt_timezone_ = 0;

    // The one service.
    std::string service_name_, provider_name_;
    int pcr_pid_ = ts_null_pid;
    int pcr_packet_count_ = 0, pcr_packet_period_ = 1;
    ts_section pat_, pmt_, sdt_, tdt_;

    int sdt_packet_count_ = 0, sdt_packet_period_ = 200;
    int pat_packet_count_ = 0, pat_packet_period_ = 40;
    int64_t first_pcr_ = 0;
    int64_t delay_ = 0;  // max_delay in 90 kHz units
    int64_t last_pat_ts_ = AV_NOPTS_VALUE, last_sdt_ts_ = AV_NOPTS_VALUE;
    int64_t last_tdt_ts_ = AV_NOPTS_VALUE;
    std::vector<stream_state> st_;
    int version_ = 0;             // version_number of PAT, PMT and SDT
    // The next packet starts with the PAT and PMT, ahead of any other table: in a
    // segmented stream, at its start and after each flush.
    bool tables_first_ = false;
    bool header_written_ = false;
    // The sections build_tables made, and for which version_ (-1: none yet).
    std::vector<uint8_t> pat_section_, pmt_section_, sdt_section_;
    int tables_built_version_ = -1;
    // What a packet's preparation puts in front of it or in its place; kept between
    // packets so that a packet allocates nothing.
    std::vector<uint8_t> rebuilt_;
};
