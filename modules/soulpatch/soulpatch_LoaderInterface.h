#pragma once

/* The C interface between Korvane and a SOUL patch loader library.

   A loader library is a shared object named "SOUL_PatchLoader.so" that exports
   two functions with C linkage:

       int getSOULPatchLibraryVersion (void);
           The interface version it implements; Korvane accepts only
           SOUL_PATCH_LIBRARY_VERSION.

       const SOULPatchBundle* createSOULPatchBundle (void);
           The table of functions below; it stays valid while the library is
           loaded (Korvane never unloads it).

   A player is one compiled patch. Every function may be called from any thread,
   but never for one player from two threads at once; render is real-time safe.
   Strings a player returns stay valid until the player is released. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOUL_PATCH_LIBRARY_VERSION 0x1005

typedef struct SOULPatchPlayer SOULPatchPlayer;

typedef struct SOULPatchParameterInfo
{
    const char* id;
    float minValue;
    float maxValue;
    float defaultValue;
} SOULPatchParameterInfo;

typedef struct SOULPatchMidiEvent
{
    int32_t frame;      /* sample offset inside the block */
    uint8_t bytes[3];   /* a short MIDI message, unused bytes 0 */
} SOULPatchMidiEvent;

/* The compiler cache the host keeps: keys are short printable texts. */
typedef struct SOULPatchCacheHooks
{
    void* context;
    /* Copies at most destSize bytes of the entry into dest; returns the entry's
       full size, 0 when there is none. dest may be null to ask for the size. */
    uint64_t (*readFromCache) (void* context, const char* key, void* dest, uint64_t destSize);
    void (*writeToCache) (void* context, const char* key, const void* data, uint64_t size);
} SOULPatchCacheHooks;

typedef struct SOULPatchBundle
{
    /* Compiles the patch whose ".soulpatch" manifest is at manifestPath. Returns a
       player in every case but lack of memory; a faulty patch gives a player that
       is not playable, with its compile messages. cache may be null. */
    SOULPatchPlayer* (*compile) (const char* manifestPath, double sampleRate, int32_t blockSize,
                                 const SOULPatchCacheHooks* cache);
    void (*release) (SOULPatchPlayer*);

    const char* (*getName) (const SOULPatchPlayer*);
    int32_t (*isInstrument) (const SOULPatchPlayer*);
    int32_t (*isPlayable) (const SOULPatchPlayer*);

    int32_t (*getNumParameters) (const SOULPatchPlayer*);
    SOULPatchParameterInfo (*getParameter) (const SOULPatchPlayer*, int32_t index);

    int32_t (*getNumCompileMessages) (const SOULPatchPlayer*);
    const char* (*getCompileMessage) (const SOULPatchPlayer*, int32_t index);

    /* The files the compile read (the manifest and its sources), so the host can
       compile again when one of them changes. */
    int32_t (*getNumSourceFiles) (const SOULPatchPlayer*);
    const char* (*getSourceFile) (const SOULPatchPlayer*, int32_t index);

    /* Parameter values in the parameter's own range. */
    void (*setParameter) (SOULPatchPlayer*, int32_t index, float value);

    /* Renders numFrames frames in place: channels holds numChannels buffers of
       input audio on entry and the output on return. */
    void (*render) (SOULPatchPlayer*, float* const* channels, int32_t numChannels, int32_t numFrames,
                    const SOULPatchMidiEvent* events, int32_t numEvents);
} SOULPatchBundle;

typedef int (*GetSOULPatchLibraryVersionFunction) (void);
typedef const SOULPatchBundle* (*CreateSOULPatchBundleFunction) (void);

#ifdef __cplusplus
}
#endif
