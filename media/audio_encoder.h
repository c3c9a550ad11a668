// The software audio encoders of the four input groups, opened and closed with
// every turn of the pipeline loop.
#pragma once

void open_audio_encoders();
void close_audio_encoders();
