// Multipart uploads reach the session here once their head is in and their
// credentials have been checked. Until the upload handling (settings files, logos,
// firmware and update packages) is in place, an upload is refused with 501 and
// its body skipped unread, so the connection stays usable.
#include "web/http_session.h"

void http_session::upload_receive()
{
    refuse("501 Not Implemented", false);
    skip_body();
}
