/*
 * Moves encoded data from the media platform to the dispatchers on one thread. The loop collects
 * the channels' descriptors, sleeps in poll() and, for each readable encoder channel, fetches the
 * waiting packs, joins them in a per-family buffer and dispatches the joined frame before the
 * packs go back to the platform. Readable PCM channels go to SaveAudioStream. Descriptors are
 * collected again only after an error flag or a group rebuild, so anything that recreates a
 * channel has to lead to one of the two. The gathering buffers are shared static state without a
 * lock.
 */
#include "media/stream_pump.h"

#include "core/media_words.h"

#include "core/shared_buffer.h"
#include "media/audio_dispatch.h"
#include "media/frame_dispatch.h"
#include "media/hw_numbering.h"
#include "media/media_log.h"
#include "media/pipeline.h"
#include "platform/mpp/mpp_audio.h"
#include "platform/mpp/mpp_venc.h"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> pump_timeout_ms{5000};

// The unit types of the picture parameter set, after which the parameter sets go out alone.
constexpr int h264_pps_unit = 8;
constexpr int h265_pps_unit = 34;
constexpr int no_parameter_set_unit = -1;

// One gathering buffer per payload family, created on first use, never shrunk.
orla::shared_buffer& gather_buffer(int family)
{
    // The array is never deleted, so no destructor at process exit can take a buffer away from a
    // thread still gathering. The index is not checked: family must be 0, 1 or 2.
    static orla::shared_buffer* buffers = new orla::shared_buffer[3];
    orla::shared_buffer& b = buffers[family];
    if (!b.buf)
        b.buf = std::make_shared<orla::buffer>();
    return b;
}

// Gathers the packs one by one; dispatches the parameter sets alone at the unit
// type pps_type, and the whole access unit at the end.
int save_coded_packs(int channel_id, payload_type payload, int family, int pps_type, const venc_stream& stream)
{
    orla::buffer& buf = *gather_buffer(family).buf;
    // The code below never writes buf.size itself and relies on reserve() to set it: reserve(0)
    // starts the frame empty, and each later call extends it by one pack.
    if (!buf.reserve(0))
        return -1;
    bool parameter_sets = false;
    uint64_t pts = 0;
    for (uint32_t i = 0; i < stream.pack_count; ++i) {
        const venc_pack& p = stream.packs[i];
        // The first offset bytes of a pack are not part of the payload: len 100 with offset 4
        // copies 96 bytes.
        uint32_t n = p.len - p.offset;
        uint32_t at = buf.size;
        if (!buf.reserve(at + n))
            return -1; // printed by the buffer; the frame is dropped
        // The data pointer is read after reserve(), never kept from before it, because growing a
        // buffer may move it.
        memcpy(buf.data + at, p.addr + p.offset, n);
        pts = p.pts;
        if (p.data_type == pps_type) {
            // At this point the buffer holds all units up to and including the picture parameter
            // set, and that prefix goes out. It is not cleared afterwards, so the full frame sent
            // at the end still begins with the parameter sets.
            dispatch_video_frame(channel_id,
                                 coded_frame{frame_parameter_sets, payload, buf.data, int(buf.size), int64_t(p.pts)});
            parameter_sets = true;
        }
    }
    // An access unit that carried parameter sets counts as a key frame. Its time stamp is that of
    // the last pack, or 0 when there were no packs.
    const frame_kind kind = payload == payload_mjpeg ? frame_picture : parameter_sets ? frame_key : frame_other;
    return dispatch_video_frame(channel_id, coded_frame{kind, payload, buf.data, int(buf.size), int64_t(pts)});
}

} // namespace

void set_stream_pump_timeout_ms(int ms)
{
    // Zero and negative values select the default, since poll() would take a negative timeout as
    // waiting for ever.
    pump_timeout_ms.store(ms > 0 ? ms : 5000);
}

int SaveH264Packs(int channel_id, const venc_stream& stream)
{
    return save_coded_packs(channel_id, payload_h264, 0, h264_pps_unit, stream);
}

int SaveH265Packs(int channel_id, const venc_stream& stream)
{
    return save_coded_packs(channel_id, payload_h265, 1, h265_pps_unit, stream);
}

int SaveJpegPacks(int channel_id, const venc_stream& stream)
{
    // No parameter-set unit type applies to pictures.
    return save_coded_packs(channel_id, payload_mjpeg, 2, no_parameter_set_unit, stream);
}

int SaveStreamByPayload(int chn, payload_type payload, const venc_stream& stream)
{
    // The platform's channel number ends here; the save functions and the dispatcher work with the
    // translated id.
    int id = channel_id_of_hw_venc(chn);
    switch (payload) {
    case payload_h264:
        return SaveH264Packs(id, stream);
    case payload_h265:
        return SaveH265Packs(id, stream);
    // Single JPEG pictures share the MJPEG path and are dispatched with the MJPEG payload type.
    case payload_jpeg:
    case payload_mjpeg:
        return SaveJpegPacks(id, stream);
    default:
        return -1;
    }
}

int SaveVideoStream(int chn, payload_type payload)
{
    // The query comes first because the caller has to supply the pack array, and cur_packs tells
    // how many entries it needs.
    venc_chn_stat stat;
    HI_S32 ret = HI_MPI_VENC_Query(chn, &stat);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_Query chn[%d] failed with %#x!\n", chn, ret);
        return -1;
    }
    if (stat.cur_packs == 0)
        return 0; // nothing waits (the descriptor was read empty meanwhile)
    venc_stream stream;
    stream.packs = static_cast<venc_pack*>(calloc(stat.cur_packs, sizeof(venc_pack)));
    if (!stream.packs) {
        MEDIA_PRT("malloc stream pack failed!\n");
        return -1;
    }
    stream.pack_count = stat.cur_packs;
    ret = HI_MPI_VENC_GetStream(chn, &stream, 1);
    if (ret != 0) {
        free(stream.packs);
        MEDIA_PRT("HI_MPI_VENC_GetStream failed with %#x!\n", ret);
        return -1;
    }
    int saved = SaveStreamByPayload(chn, payload, stream);
    // The stream is released even when saving failed, otherwise the encoder's buffer would fill
    // up. Release must follow the save, which copies from the packs' addresses, and precede the
    // free, since it still gets the pack array.
    ret = HI_MPI_VENC_ReleaseStream(chn, &stream);
    free(stream.packs);
    if (saved != 0) {
        MEDIA_PRT("save stream failed!\n");
        return -1;
    }
    return ret == 0 ? 0 : -1;
}

int GetSelectFD(int venc_fd[16], int pcm_fd[8], int* max_fd, payload_type payload[16])
{
    for (int chn = 0; chn < 16; ++chn) {
        // -1 marks a channel to be left out of the wait. A channel whose attributes cannot be read
        // is skipped as not existing, while one that exists but yields no descriptor fails the
        // whole call.
        venc_fd[chn] = -1;
        venc_chn_attr attr;
        if (HI_MPI_VENC_GetChnAttr(chn, &attr) != 0)
            continue;
        payload[chn] = payload_type(attr.attr.type); // the platform's codec number
        int fd = HI_MPI_VENC_GetFd(chn);
        if (fd < 0) {
            MEDIA_PRT("HI_MPI_VENC_GetFd failed with %#x!\n", fd);
            return -1;
        }
        venc_fd[chn] = fd;
        if (fd > *max_fd)
            *max_fd = fd;
    }
    // All entries are cleared beforehand because the next loop stops at the first channel without
    // a descriptor. If channels 0 and 1 are open and 2 is not, entries 2 to 7 remain -1.
    for (int chn = 0; chn < 8; ++chn)
        pcm_fd[chn] = -1;
    for (int chn = 0; chn < 8; ++chn) {
        int fd = HI_MPI_AENC_GetFd(chn);
        if (fd < 0) {
            MEDIA_PRT("HI_MPI_VENC_GetFd failed with %#x!\n", fd);
            break;
        }
        pcm_fd[chn] = fd;
        if (fd > *max_fd)
            *max_fd = fd;
    }
    return 0;
}

int stream_pump_loop(std::atomic<int>& running, int wake_fd)
{
    int venc_fd[16], pcm_fd[8];
    payload_type payload[16] = {};
    int max_fd = 0;
    bool wanted = true;
    std::vector<pollfd> fds;
    for (;;) {
        if (wanted) {
            int ret = GetSelectFD(venc_fd, pcm_fd, &max_fd, payload);
            if (ret != 0)
                return ret;
        }
        // poll() rather than select(): descriptors past FD_SETSIZE stay safe.
        fds.clear();
        for (int chn = 0; chn < 16; ++chn)
            if (venc_fd[chn] >= 0)
                fds.push_back({venc_fd[chn], POLLIN, 0});
        // The poll list is ordered encoders, PCM channels, wake descriptor. The passes after
        // poll() walk the channel arrays in that same order, so the arrays must not change in
        // between.
        size_t first_pcm = fds.size();
        for (int chn = 0; chn < 8; ++chn)
            if (pcm_fd[chn] >= 0)
                fds.push_back({pcm_fd[chn], POLLIN, 0});
        if (wake_fd >= 0)
            fds.push_back({wake_fd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), pump_timeout_ms.load());
        if (n < 0) {
            MEDIA_PRT("select failed!\n");
            return 0;
        }
        if (n == 0) {
            MEDIA_PRT("get venc stream time out, exit thread\n");
            return 0;
        }
        size_t k = 0;
        for (int chn = 0; chn < 16; ++chn)
            if (venc_fd[chn] >= 0) {
                // The result is ignored, so a failure on one channel does not keep the others from
                // being served.
                if (fds[k].revents & POLLIN)
                    SaveVideoStream(chn, payload[chn]);
                ++k;
            }
        k = first_pcm;
        for (int chn = 0; chn < 8; ++chn)
            if (pcm_fd[chn] >= 0) {
                if (fds[k].revents & POLLIN)
                    SaveAudioStream(chn);
                ++k;
            }
        // A descriptor that went away (its channel was destroyed) is gathered anew.
        if (wake_fd >= 0 && (fds.back().revents & POLLIN)) {
            // The descriptor has to be emptied, or the next poll() would return at once.
            uint64_t count;
            if (read(wake_fd, &count, sizeof count) < 0) {
                // Already drained.
            }
        }
        wanted = false;
        for (const pollfd& f : fds)
            if (f.revents & (POLLNVAL | POLLERR))
                wanted = true;
        // Rebuilds run on this thread between two passes, when no stream taken here is still
        // unreleased. The new channels have new descriptors, hence the fresh collection.
        for (int g = 0; g < 4; ++g)
            if (take_group_reset(g)) {
                RestartGroup(g);
                wanted = true;
            }
        // The flag is tested only after a pass, so clearing it takes effect once a descriptor, the
        // wake one included, or the timeout ends the wait.
        if (running.load() != 1)
            return 0;
    }
}

int HI35XXX_COMM_VENC_GetVencStreamProc(std::atomic<int>& running)
{
    running.store(1);
    return stream_pump_loop(running);
}
