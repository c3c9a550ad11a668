// The state of a connection's RTSP session and the answers that follow from it
// alone, as RFC 2326 Appendix A gives them for a server: Init (no session), Ready
// (tracks set up), Playing (media flows). Which methods change the state, which
// are refused in a state, and which never look at it (OPTIONS, DESCRIBE,
// GET_PARAMETER, SET_PARAMETER). A pure function, so that the table can be
// checked whole.
#pragma once

#include <string>

enum class rtsp_state { init, ready, playing };

// What a request's Session header names, seen from the connection: nothing, the
// session it holds, or any other (unknown, torn down, another connection's).
enum class rtsp_naming { none, own, other };

// The status a request gets from the session's state and the Session it names
// before the method's own checks; 0 when it goes on to them.
//  - OPTIONS and DESCRIBE never look at the session;
//  - a method the server does not offer (PAUSE, ANNOUNCE, RECORD, any other)
//    answers 501 Not Implemented in every state;
//  - SETUP, PLAY, TEARDOWN, GET_PARAMETER and SET_PARAMETER naming a session
//    that the connection does not hold answer 454 Session Not Found;
//  - PLAY without a session set up answers 455 Method Not Valid in This State;
//  - TEARDOWN without a session answers 454: there is none to end.
int rtsp_state_refusal(const std::string& method, rtsp_state state, rtsp_naming naming);

// Whether the server offers the method (OPTIONS lists these).
bool rtsp_method_offered(const std::string& method);

// The reason phrase the server sends with a status code.
const char* rtsp_reason(int status);
