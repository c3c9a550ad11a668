// What one unit of an fMP4 byte stream is, as the fragment splitter hands it to the
// live-stream clients and the recorder: the init segment, which a reader needs
// once before anything else, or a moof+mdat fragment.
#pragma once

enum fmp4_unit_kind { fmp4_unit_fragment = 1, fmp4_unit_init = 3 };
