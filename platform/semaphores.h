#pragma once
#include <cstdint>

#include "platform/result_codes.h"

// Mutex and event semaphores, private to the process. A handle is the
// address of the semaphore's record. A creation that runs out of memory fails
// with 8 and leaves the handle 0; any later call with a handle of 0 is a null
// reference used and ends in the error stop (kind 3).
using HMTX = std::uintptr_t;
using HEV = std::uintptr_t;

constexpr std::uint32_t SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;
constexpr std::uint32_t SEM_IMMEDIATE_RETURN = 0;

// A plain mutex: no caller re-enters one.
APIRET DosCreateMutexSem(const char* name, HMTX* mutex, std::uint32_t attributes, bool owned);
APIRET DosRequestMutexSem(HMTX mutex, std::uint32_t timeout);
APIRET DosReleaseMutexSem(HMTX mutex);
APIRET DosCloseMutexSem(HMTX mutex);

// An event is posted or reset. A wait ends with 0 only after a post, never
// spuriously; a time limit ends it with 640. Posting a posted event succeeds
// and only adds to the post count; the reset reports the posts since the last
// reset (0 for an event already reset) and succeeds in either state.
APIRET DosCreateEventSem(const char* name, HEV* event, std::uint32_t attributes, bool posted);
APIRET DosPostEventSem(HEV event);
APIRET DosWaitEventSem(HEV event, std::uint32_t timeout);
APIRET DosResetEventSem(HEV event, std::uint32_t* postCount);
APIRET DosCloseEventSem(HEV event);
