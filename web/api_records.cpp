#include "web/api_records.h"

#include "outputs/disk_recorder.h"

bool api_get_record_files(const api_request& request, api_reply& reply)
{
    reply.first = "text/xml";
    reply.second = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + record_file_list();
    return true;
}

void apply_record_params(const api_params& params)
{
    uint32_t value = 0;
    if (api_uint(params, "file_record", value))
        record_request(value ? 1 : 0);
    if (api_uint(params, "mount_disk", value))
        mount_request(value ? 1 : 0);
    if (api_uint(params, "rm_record_file", value) && value)
        web_remove_records();
    const std::string* name = api_find(params, "rm_one_record_file");
    if (name && !name->empty())
        web_remove_record(*name);
}
