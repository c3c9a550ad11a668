// Multipart uploads reach the session here once their head is in and their
// credentials have been checked.
// Stand-in until the uploads and update packages are built: refused with 501, the
// body skipped unread so that the connection stays usable.
#include "web/http_session.h"

void http_session::upload_receive()
{
    refuse("501 Not Implemented", false);
    skip_body();
}
