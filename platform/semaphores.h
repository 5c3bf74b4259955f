#pragma once
#include <cstdint>

#include "platform/result_codes.h"

// Mutex and event semaphores, private to the process.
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
// spuriously; a time limit ends it with 640.
APIRET DosCreateEventSem(const char* name, HEV* event, std::uint32_t attributes, bool posted);
APIRET DosPostEventSem(HEV event);
APIRET DosWaitEventSem(HEV event, std::uint32_t timeout);
APIRET DosResetEventSem(HEV event, std::uint32_t* postCount);
APIRET DosCloseEventSem(HEV event);
