/*
 * Wraps each encoded frame in a block, queues it in its stream's FIFO and runs one multiplexing
 * step. Packets the multiplexer finishes come back through on_packets, collect in the byte ring
 * and leave through on_ts_data. open has to succeed before frames are accepted, and flush empties
 * what is left at the end. The class takes no lock of its own.
 */
#include "outputs/vlc_muxer.h"

#include "core/media_words.h"
#include "outputs/output_carriers.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t adts_header_size = 7;

} // namespace

vlc_muxer::vlc_muxer()
{
    // A failed FIFO allocation is not reported here; open refuses to run while either pointer is
    // null. mux_ keeps pointers to this object and to its inputs_ array, so the object must stay
    // at one address.
    video_.p_fifo = block_FifoNew();
    audio_.p_fifo = block_FifoNew();
    mux_.p_owner = this;
    mux_.pf_output = &vlc_muxer::on_packets;
    mux_.pp_inputs = inputs_;
    mux_.i_inputs = 2;
}

vlc_muxer::~vlc_muxer()
{
    // The inputs are detached while their FIFOs still exist, and the core is closed last. opened_
    // implies that the video input was added, and the audio input too when audio_enable is set.
    if (opened_) {
        ts_multiplexer_remove_input(&mux_, &video_);
        if (params_.audio_enable)
            ts_multiplexer_remove_input(&mux_, &audio_);
    }
    opened_ = false;
    block_FifoRelease(video_.p_fifo);
    block_FifoRelease(audio_.p_fifo);
    // Tested apart from opened_, because open can fail on an input after the core itself was
    // opened.
    if (core_open_)
        ts_multiplexer_close(&mux_);
}

int vlc_muxer::open(const muxer_params& params)
{
    if (opened_ || !video_.p_fifo || !audio_.p_fifo)
        return -1;
    if (!params.sample_rate || !params.channels || !params.audio_bit_rate || !params.width || !params.height ||
        !params.frame_rate || !params.bit_rate)
        return -1;
    uint32_t audio_codec = 0;
    switch (params.audio_codec) {
    case audio_codec_aac_lc: case audio_codec_he_aac: case audio_codec_he_aac_v2: audio_codec = fourcc("mp4a"); break;
    case audio_codec_mp3: case audio_codec_mp2: audio_codec = fourcc("mpga"); break;
    case audio_codec_ac3: audio_codec = fourcc("a52 "); break;
    // An unknown codec matters only when audio is on. Otherwise the value is a filler: the audio
    // input is not added and write_audio ignores its frames.
    default:
        if (params.audio_enable) {
            printf("vlc_muxer: audio codec %d cannot be carried\n", params.audio_codec);
            return -1;
        }
        audio_codec = fourcc("mp4a");
    }
    params_ = params;
    // Rounds down to whole 188-byte packets and keeps the count between 1 and 128: 1000 bytes give
    // 5 packets (940), 0 gives one packet (188), 100000 gives 128 (24064).
    const int64_t chunk = params_.ts_chunk_bytes / 188;
    chunk_bytes_ = size_t(chunk < 1 ? 1 : chunk > 128 ? 128 : chunk) * 188;

    video_.fmt = es_format_t();
    video_.fmt.i_cat = VIDEO_ES;
    video_.fmt.i_codec = params_.video_codec == payload_h265 ? fourcc("hevc") : fourcc("h264");
    video_.fmt.video_width = unsigned(params_.width);
    video_.fmt.video_height = unsigned(params_.height);
    video_.fmt.i_extra = params_.video_extradata.size();
    // Points into params_, not into the caller's argument, so the copy above has to come first and
    // params_ must not change while the input is in use.
    video_.fmt.p_extra = params_.video_extradata.data();

    audio_.fmt = es_format_t();
    audio_.fmt.i_cat = AUDIO_ES;
    audio_.fmt.i_codec = audio_codec;
    audio_.fmt.audio_rate = unsigned(params_.sample_rate);
    audio_.fmt.audio_channels = unsigned(params_.channels);
    audio_.fmt.i_extra = params_.audio_extradata.size();
    audio_.fmt.p_extra = params_.audio_extradata.data();

    ts_mux_config config;
    config.shaping = 200;
    config.pcr = 70;
    config.dts_delay = 400;
    config.data_alignment = 1;
    // After a failed attempt the core stays open, and the next call goes straight on to adding the
    // inputs.
    if (!core_open_) {
        if (ts_multiplexer_open(&mux_, config) != 0)
            return -1;
        core_open_ = true;
    }
    // Video is inputs_[0], so a count of 1 hides the audio input until the core has accepted it.
    mux_.i_inputs = 1;
    if (ts_multiplexer_add_input(&mux_, &video_) != 0)
        return -1;
    if (params_.audio_enable) {
        if (ts_multiplexer_add_input(&mux_, &audio_) != 0) {
            // Undoes the first step, so that a later open can add the video input again.
            ts_multiplexer_remove_input(&mux_, &video_);
            return -1;
        }
        mux_.i_inputs = 2;
    }
    printf("m_mp.audio_enable:%d\n", params_.audio_enable);
    opened_ = true;
    return 0;
}

void vlc_muxer::queue(ts_input& input, const uint8_t* data, size_t length, int64_t pts_us, uint32_t flags)
{
    block_t* block = block_Alloc(length);
    if (!block)
        return; // no memory: the frame is dropped, the FIFOs stay as they were
    if (length)
        memcpy(block->p_buffer, data, length);
    // Both stamps get the same value, so frames are expected in presentation order, without
    // reordering.
    block->i_pts = block->i_dts = pts_us;
    block->i_flags = flags;
    block_FifoPut(input.p_fifo, block);
    ts_multiplexer_mux(&mux_, false);
}

int vlc_muxer::write_video(const uint8_t* data, int length, int key, int64_t pts_us)
{
    if (!opened_)
        return -1;
    if (!data || length < 0)
        return 0;
    // A backlog is dropped only when a key frame arrives, since decoding can restart there without
    // the lost frames. With 36 blocks waiting the FIFO is emptied and the key frame becomes its
    // first block; with 35 nothing is dropped. Audio blocks stay.
    if (key && block_FifoCount(video_.p_fifo) > video_fifo_purge) {
        printf("Block Fifo Clean %d, v: %d, a: %d\n", params_.id, int(block_FifoCount(video_.p_fifo)),
               int(block_FifoCount(audio_.p_fifo)));
        block_FifoEmpty(video_.p_fifo);
    }
    queue(video_, data, size_t(length), pts_us, key ? uint32_t(BLOCK_FLAG_TYPE_I) : 0u);
    return 0;
}

int vlc_muxer::write_audio(const uint8_t* data, int length, int64_t pts_us)
{
    if (!opened_)
        return -1;
    if (!params_.audio_enable || !data || length < 0)
        return 0;
    // Tests the codec that open chose: a 200-byte AAC frame is queued as 193 bytes, while MPEG
    // audio and AC-3 pass whole.
    if (audio_.fmt.i_codec == fourcc("mp4a")) {
        if (size_t(length) < adts_header_size)
            return 0; // shorter than its header: not a frame
        data += adts_header_size;
        length -= int(adts_header_size);
    }
    queue(audio_, data, size_t(length), pts_us, 0);
    return 0;
}

int vlc_muxer::write_data(const uint8_t*, int) { return 0; }

int vlc_muxer::flush()
{
    if (!opened_)
        return -1;
    ts_multiplexer_mux(&mux_, true);
    // Whatever whole packets wait in the ring leave now as a last, shorter chunk.
    const size_t rest = ring_.size() / 188 * 188;
    // With 1000 bytes in the ring, 940 leave and 60 stay.
    if (rest > 0) {
        std::vector<uint8_t> chunk(rest);
        if (ring_.read(chunk.data(), rest) == 0)
            on_ts_data(params_.id, chunk.data(), int(rest));
    }
    return 0;
}

size_t vlc_muxer::video_blocks() const { return block_FifoCount(video_.p_fifo); }
size_t vlc_muxer::audio_blocks() const { return block_FifoCount(audio_.p_fifo); }

// Static, as the core calls it through a plain function pointer and hands back p_owner. It owns
// the chain and releases it as a whole at the end, so no block may be freed inside the loop.
void vlc_muxer::on_packets(void* owner, block_t* chain)
{
    vlc_muxer* self = static_cast<vlc_muxer*>(owner);
    std::vector<uint8_t> chunk(self->chunk_bytes_);
    for (block_t* b = chain; b; b = b->p_next) {
        // A refused write doubles the ring and tries again; an unchanged capacity is the sign that
        // growing failed and ends the retries.
        while (self->ring_.write(b->p_buffer, b->i_buffer) != 0) {
            const unsigned before = self->ring_.capacity();
            self->ring_.double_buffer();
            if (self->ring_.capacity() == before)
                break; // no memory to grow: the packet is lost
        }
        // At most one chunk leaves per block. With 1316-byte chunks and 188-byte blocks, the
        // seventh block fills the chunk and sends it.
        if (self->ring_.size() >= self->chunk_bytes_ && self->ring_.read(chunk.data(), chunk.size()) == 0)
            on_ts_data(self->params_.id, chunk.data(), int(chunk.size()));
    }
    block_ChainRelease(chain);
}

std::unique_ptr<i_muxer> make_vlc_muxer() { return std::make_unique<vlc_muxer>(); }
