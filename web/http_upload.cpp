// Multipart uploads reach the session here once their head is in and their
// credentials have been checked: the progress reply is paced by the arrivals, the
// finished body is cut into the file's name and data, and the file handed to the
// background writer.
#include "web/http_session.h"

#include <cstdio>
#include <memory>

#include "web/long_progress.h"
#include "web/upload_target.h"

namespace {

const char k_upload_reply_head[] = "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\nContent-Type: text/plain\r\n"
                                   "Access-Control-Allow-Origin: *\r\n\r\n";
constexpr int k_upload_reply_dots = 10240;
const char k_file_field[] = "Content-Disposition: form-data; name=\"upgrade\"; filename=";

} // namespace

void http_session::send_dot(bool finish)
{
    int count = 1;
    if (finish)
        count += k_upload_reply_dots - 1 - dot_count;
    send_bytes(std::string(size_t(count), '.'));
    dot_count += count;
}

http_session::step http_session::on_upload_data()
{
    if (body_length == 0) {
        refuse("411 Length Required", false);
        return skip_body();
    }
    // 64-bit arithmetic: a large upload times 100 passes 32 bits.
    uint64_t p = uint64_t(receive_buffer.size()) * 100 / body_length / 2;
    if (p != 100)
        upload_set_progress(upload_id, int(p));
    if (dot_count == 0)
        send_bytes(k_upload_reply_head);
    if (k_upload_reply_dots - dot_count > 31)
        send_dot(false);
    if (receive_buffer.size() < uint64_t(head_length) + body_length)
        return step::wait;
    if (!save_upload())
        upload_set_progress(upload_id, -1);
    send_dot(true);
    return reset() ? step::wait : step::next;
}

bool http_session::save_upload()
{
    const size_t end_of_request = size_t(head_length) + body_length;
    const size_t field = receive_buffer.find(k_file_field, head_length);
    if (field == std::string::npos || field >= end_of_request)
        return false;
    const size_t name_start = field + sizeof(k_file_field) - 1 + 1;
    const size_t name_end = receive_buffer.find('"', name_start);
    if (receive_buffer[name_start - 1] != '"' || name_end == std::string::npos || name_end >= end_of_request)
        return false;
    const std::string file_name = receive_buffer.substr(name_start, name_end - name_start);
    printf("filename:%s\n", file_name.c_str());
    const std::string name = upload_short_name(file_name);
    const size_t data_start = receive_buffer.find("\r\n\r\n", field);
    if (data_start == std::string::npos || data_start >= end_of_request)
        return false;
    const size_t data_begin = data_start + 4;
    // The data ends where the line holding the closing boundary begins.
    const size_t data_end = receive_buffer.find("\r\n--" + boundary, data_begin);
    if (data_end == std::string::npos || data_end >= end_of_request)
        return false;
    std::string target, reason;
    if (!upload_target(name, receive_buffer.data() + data_begin, data_end - data_begin, target, reason)) {
        if (!reason.empty())
            upload_set_refused(upload_id, reason);
        return false;
    }
    auto data = std::make_shared<const std::string>(receive_buffer, data_begin, data_end - data_begin);
    upload_start_write(upload_id, target, std::move(data));
    return true;
}
