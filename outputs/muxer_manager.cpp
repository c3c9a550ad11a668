#include "outputs/muxer_manager.h"

muxer_manager& muxer_manager::instance()
{
    static muxer_manager* manager = new muxer_manager;
    return *manager;
}

void muxer_manager::start_all() {}
void muxer_manager::stop_all() {}
