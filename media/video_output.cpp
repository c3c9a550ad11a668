/*
 * Turns plain device, layer, channel and group numbers into platform calls that configure, enable,
 * disable and bind the video output. Starting a device, a layer or a write-back sets its
 * attributes first and enables it second, while the stop functions only disable. Nothing is kept
 * between calls: the platform holds the state, and starting a channel reads the layer's attributes
 * back from it, so the layer has to be configured earlier. The HI35XXX wrappers turn a failure
 * into -1, whereas the last four functions pass the platform's code through.
 */
#include "media/video_output.h"

#include "media/media_log.h"
#include "platform/mpp/mpp_sys.h"

namespace {

// The codes have gaps and two codes may share one mode (9 and 11 are both 1920x1080 at 50), so a
// row is found by its code, not by its position.
struct timing {
    int32_t code;
    uint32_t width, height, rate;
};

// Interface timing codes the monitor output knows; others are refused.
constexpr timing timings[] = {
    {0, 720, 576, 25},     {1, 720, 480, 30},     {4, 1920, 1080, 24},   {5, 1920, 1080, 25},
    {6, 1920, 1080, 30},   {7, 1280, 720, 50},    {8, 1280, 720, 60},    {9, 1920, 1080, 50},
    {10, 1920, 1080, 60},  {11, 1920, 1080, 50},  {12, 1920, 1080, 60},  {13, 720, 576, 50},
    {14, 720, 480, 60},    {15, 640, 480, 60},    {16, 800, 600, 60},    {17, 1024, 768, 60},
    {18, 1280, 1024, 60},  {19, 1366, 768, 60},   {20, 1440, 900, 60},   {21, 1280, 800, 60},
    {22, 1680, 1050, 60},  {24, 1600, 1200, 60},  {25, 1920, 1200, 60},  {30, 3840, 2160, 30},
    {32, 3840, 2160, 60},  {33, 720, 576, 25},
};

// What dev and chn mean depends on the module: group and channel for HI_ID_VPSS, device or layer
// and channel for HI_ID_VO, and 0 with a capture channel for HI_ID_VI.
mpp_chn object(int32_t module, int32_t dev, int32_t chn)
{
    mpp_chn c;
    c.mod_id = module;
    c.dev_id = dev;
    c.chn_id = chn;
    return c;
}

} // namespace

// The two-step wrappers stop at the first failure.
#define VO_CALL(name, call)                           \
    do {                                              \
        HI_S32 ret = call;                            \
        if (ret != 0) {                               \
            MEDIA_PRT_AS(name, "failed with %#x!\n", ret); \
            return -1;                                \
        }                                             \
    } while (0)

// Scans the table for the code; 19, for instance, gives 1366, 768 and 60. An unknown code leaves
// the outputs untouched, so check the result before using them.
int HI35XXX_COMM_VO_GetWH(int32_t intf_sync, uint32_t* width, uint32_t* height, uint32_t* frame_rate)
{
    for (const timing& t : timings) {
        if (t.code != intf_sync)
            continue;
        // Each output is optional: a null pointer skips that value.
        if (width)
            *width = t.width;
        if (height)
            *height = t.height;
        if (frame_rate)
            *frame_rate = t.rate;
        return 0;
    }
    MEDIA_PRT("vo enIntfSync not support!\n");
    return -1;
}

int HI35XXX_COMM_VO_MemConfig(int32_t dev, const char* mmz_name)
{
    mpp_chn chn = object(HI_ID_VO, dev, 0);
    if (HI_MPI_SYS_SetMemConf(&chn, mmz_name) != 0) {
        MEDIA_PRT("HI_MPI_SYS_SetMemConf ERR !\n");
        return -1;
    }
    return 0;
}

int HI35XXX_COMM_VO_StartDev(int32_t dev, const vo_pub_attr* attr)
{
    // VO_CALL returns -1 from the enclosing function on a nonzero code, so the enable step is
    // reached only once the attributes were accepted.
    VO_CALL(__FUNCTION__, HI_MPI_VO_SetPubAttr(dev, attr));
    VO_CALL(__FUNCTION__, HI_MPI_VO_Enable(dev));
    return 0;
}

int HI35XXX_COMM_VO_StopDev(int32_t dev)
{
    VO_CALL(__FUNCTION__, HI_MPI_VO_Disable(dev));
    return 0;
}

int HI35XXX_COMM_VO_StartLayer(int32_t layer, const vo_video_layer_attr* attr)
{
    VO_CALL(__FUNCTION__, HI_MPI_VO_SetVideoLayerAttr(layer, attr));
    VO_CALL(__FUNCTION__, HI_MPI_VO_EnableVideoLayer(layer));
    return 0;
}

int HI35XXX_COMM_VO_StopLayer(int32_t layer)
{
    VO_CALL(__FUNCTION__, HI_MPI_VO_DisableVideoLayer(layer));
    return 0;
}

int HI35XXX_COMM_VO_StartChn(int32_t layer)
{
    vo_video_layer_attr layer_attr;
    // The channel's size comes from the layer as the platform currently holds it, not from the
    // caller.
    VO_CALL(__FUNCTION__, HI_MPI_VO_GetVideoLayerAttr(layer, &layer_attr));
    vo_chn_attr attr;
    attr.priority = 0;
    attr.rect.x = 0;
    attr.rect.y = 0;
    // Clearing the lowest bit rounds an odd size down: 1366x769 becomes 1366x768.
    attr.rect.width = layer_attr.image_size.width & ~1u;
    attr.rect.height = layer_attr.image_size.height & ~1u;
    attr.deflicker = false;
    HI_S32 ret = HI_MPI_VO_SetChnAttr(layer, 0, &attr);
    if (ret != 0) {
        printf("%s(%d):failed with %#x!\n", __FUNCTION__, __LINE__, ret);
        return -1;
    }
    VO_CALL(__FUNCTION__, HI_MPI_VO_EnableChn(layer, 0));
    return 0;
}

int HI35XXX_COMM_VO_StopChn(int32_t layer)
{
    VO_CALL(__FUNCTION__, HI_MPI_VO_DisableChn(layer, 0));
    return 0;
}

int HI35XXX_COMM_VO_StartWbc(int32_t wbc, const vo_wbc_attr* attr)
{
    VO_CALL(__FUNCTION__, HI_MPI_VO_SetWbcAttr(wbc, attr));
    VO_CALL(__FUNCTION__, HI_MPI_VO_EnableWbc(wbc));
    return 0;
}

int HI35XXX_COMM_VO_StopWbc(int32_t wbc)
{
    VO_CALL(__FUNCTION__, HI_MPI_VO_DisableWbc(wbc));
    return 0;
}

int HI35XXX_COMM_WBC_BindVo(int32_t wbc, const vo_wbc_source* source)
{
    VO_CALL(__FUNCTION__, HI_MPI_VO_SetWbcSource(wbc, source));
    return 0;
}

int HI35XXX_COMM_Vpss_BindVpss(int32_t dst_grp, int32_t dst_chn, int32_t src_grp, int32_t src_chn)
{
    // The parameters name the destination first, but the bind call takes the source first; keep
    // the two pairs apart when editing.
    mpp_chn src = object(HI_ID_VPSS, src_grp, src_chn);
    mpp_chn dst = object(HI_ID_VPSS, dst_grp, dst_chn);
    VO_CALL(__FUNCTION__, HI_MPI_SYS_Bind(&src, &dst));
    return 0;
}

int HI35XXX_COMM_VO_BindVpss(int32_t layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn)
{
    mpp_chn src = object(HI_ID_VPSS, vpss_grp, vpss_chn);
    mpp_chn dst = object(HI_ID_VO, layer, vo_chn);
    VO_CALL(__FUNCTION__, HI_MPI_SYS_Bind(&src, &dst));
    return 0;
}

int HI35XXX_COMM_VO_UnBindVpss(int32_t layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn)
{
    // Source and destination are rebuilt from the arguments, so pass the same four numbers that
    // were used for binding.
    mpp_chn src = object(HI_ID_VPSS, vpss_grp, vpss_chn);
    mpp_chn dst = object(HI_ID_VO, layer, vo_chn);
    VO_CALL(__FUNCTION__, HI_MPI_SYS_UnBind(&src, &dst));
    return 0;
}

int vo_bind_vo_chn(int32_t dev, int32_t layer, int32_t vo_chn)
{
    // Both ends belong to the output module: dev_id holds the device number in the source and the
    // layer number in the destination.
    mpp_chn src = object(HI_ID_VO, dev, 0);
    mpp_chn dst = object(HI_ID_VO, layer, vo_chn);
    return HI_MPI_SYS_Bind(&src, &dst);
}

int vo_unbind_vo_chn(int32_t layer, int32_t vo_chn)
{
    mpp_chn dst = object(HI_ID_VO, layer, vo_chn);
    // No source is given; the destination channel alone identifies the binding, so one routine
    // serves whichever source feeds it.
    return HI_MPI_SYS_UnBind(nullptr, &dst);
}

int vo_bind_vi_chn(int32_t layer, int32_t vo_chn, int32_t vi_chn)
{
    mpp_chn src = object(HI_ID_VI, 0, vi_chn);
    mpp_chn dst = object(HI_ID_VO, layer, vo_chn);
    return HI_MPI_SYS_Bind(&src, &dst);
}

// Can share the other unbind because that one never names the source.
int vo_unbind_vi_chn(int32_t layer, int32_t vo_chn) { return vo_unbind_vo_chn(layer, vo_chn); }
