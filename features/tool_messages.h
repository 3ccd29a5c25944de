// The tool's messages that are not a status's, beside the table of statuses
// and their messages (status.h; both in status.cpp): the band's name that
// opens a run, the rasters that cannot be opened or read, and the success.
// Each is a printf format for standard output, its line ends included;
// docs/tool/messages.md lists them with the statuses' messages, and a test
// holds that page against both tables.  Internal: not installed.
#ifndef QENT_TOOL_MESSAGES_H
#define QENT_TOOL_MESSAGES_H

enum class ToolMessage {
    band_name,         // %s: the band's file name
    cannot_open_band,  // %d: the band's index
    cannot_open_mask,
    short_band,        // %d: the band's index, %lld: the bytes a raster needs
    short_mask,        // %lld: the bytes a raster needs
    created,           // %s: the results path
};

// The format of `message`; the text is static.
const char* tool_message_format(ToolMessage message);

#endif
