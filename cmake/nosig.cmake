# The no-signal picture that the unit reads from its working directory (the build
# directory): nosig.yuv, 1280 x 720 planar YUV 4:2:0, a dark blue field with a grid
# and a framed box, made by ffmpeg's own filters.
find_program(FFMPEG_PROGRAM ffmpeg)
if(FFMPEG_PROGRAM)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/nosig.yuv
    COMMAND ${FFMPEG_PROGRAM} -v error -y -f lavfi
      -i "color=c=0x102050:s=1280x720,drawgrid=w=160:h=90:t=2:c=0x4060a0,drawbox=x=400:y=240:w=480:h=240:c=white:t=12,drawbox=x=560:y=330:w=160:h=60:c=0xc02020:t=fill"
      -frames:v 1 -pix_fmt yuv420p -f rawvideo ${CMAKE_BINARY_DIR}/nosig.yuv
    COMMENT "Making the no-signal picture nosig.yuv")
  add_custom_target(nosig_picture ALL DEPENDS ${CMAKE_BINARY_DIR}/nosig.yuv)
else()
  message(WARNING "ffmpeg not found: nosig.yuv is not made (scripts/install-deps installs it)")
endif()
