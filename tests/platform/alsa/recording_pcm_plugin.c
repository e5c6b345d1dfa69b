/* An ALSA external I/O plugin for the tests: a playback PCM that takes only the formats and
 * rates its configuration lists, plays at real time, and appends every byte it receives
 * to a file. Declared in a configuration file named by ALSA_CONFIG_PATH:
 *
 *   pcm_type.recording { lib "/path/libasound_module_pcm_recording.so" }
 *   pcm.testdac { type recording; file "/path/out.raw"; formats "S16_LE S32_LE";
 *                 rates "44100 48000"; mmap no; hint { show on; description "Test USB DAC" } }
 * (mmap no: the device takes interleaved writes only). xrun_at N makes the device run dry
 * once, after N frames; gone_at N makes it go away after N frames.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  FILE *out;
  int timer;
  struct timespec started;
  int running;
  snd_pcm_uframes_t base;      /* frames played before the current start */
  snd_pcm_uframes_t written;   /* frames received since prepare */
  snd_pcm_uframes_t received;  /* frames received since open */
  snd_pcm_uframes_t xrun_at;   /* an underrun once this many frames were received; 0 never */
  snd_pcm_uframes_t gone_at;   /* the device goes away then; 0 never */
  int xrun_done;
} recording_t;

static snd_pcm_uframes_t played_now(recording_t *r) {
  if (!r->running) return r->base;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double s = (double)(now.tv_sec - r->started.tv_sec) + (double)(now.tv_nsec - r->started.tv_nsec) / 1e9;
  snd_pcm_uframes_t f = r->base + (snd_pcm_uframes_t)(s * r->io.rate);
  /* A device never plays what it was not given; it runs dry instead. */
  return f > r->written ? r->written : f;
}

static int rec_start(snd_pcm_ioplug_t *io) {
  recording_t *r = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &r->started);
  r->running = 1;
  struct itimerspec t = {{0, 0}, {0, 0}};
  long step = (long)(1e9 * (double)io->period_size / io->rate / 4);
  t.it_interval.tv_nsec = t.it_value.tv_nsec = step > 0 ? step : 1000000;
  timerfd_settime(r->timer, 0, &t, NULL);
  return 0;
}

static int rec_stop(snd_pcm_ioplug_t *io) {
  recording_t *r = io->private_data;
  r->base = played_now(r);
  r->running = 0;
  struct itimerspec t = {{0, 0}, {0, 0}};
  timerfd_settime(r->timer, 0, &t, NULL);
  return 0;
}

static int rec_prepare(snd_pcm_ioplug_t *io) {
  recording_t *r = io->private_data;
  r->base = r->written = 0;
  r->running = 0;
  return 0;
}

static snd_pcm_sframes_t rec_pointer(snd_pcm_ioplug_t *io) {
  recording_t *r = io->private_data;
  if (r->xrun_at && !r->xrun_done && r->received >= r->xrun_at) {
    r->xrun_done = 1;
    return -EPIPE;
  }
  /* Played dry, as a real device reports it. The position is taken modulo the buffer, so
   * a whole buffer played between two looks would read as no progress at all: the
   * stream would stand still for good once its writer fell a buffer behind. */
  if (r->running && played_now(r) >= r->written) return -EPIPE;
  return (snd_pcm_sframes_t)(played_now(r) % io->buffer_size);
}

static snd_pcm_sframes_t rec_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  recording_t *r = io->private_data;
  if (r->gone_at && r->received >= r->gone_at) return -ENODEV;
  const unsigned frame_bytes = (unsigned)(snd_pcm_format_physical_width(io->format) / 8 * io->channels);
  const char *data = (const char *)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
  fwrite(data, frame_bytes, size, r->out);
  fflush(r->out);
  r->written += size;
  r->received += size;
  return (snd_pcm_sframes_t)size;
}

static int rec_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
  recording_t *r = io->private_data;
  uint64_t ticks;
  if (read(r->timer, &ticks, sizeof ticks) < 0) { /* nothing due yet */ }
  /* Woken four times a period: the caller asks the position for the room there is. */
  *revents = POLLOUT;
  return 0;
}

static int rec_close(snd_pcm_ioplug_t *io) {
  recording_t *r = io->private_data;
  if (r->out) fclose(r->out);
  close(r->timer);
  free(r);
  return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = rec_start,
    .stop = rec_stop,
    .pointer = rec_pointer,
    .transfer = rec_transfer,
    .close = rec_close,
    .prepare = rec_prepare,
    .poll_revents = rec_poll_revents,
};

static int parse_list(const char *text, unsigned *out, int max, int formats) {
  int n = 0;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", text ? text : "");
  for (char *save = NULL, *tok = strtok_r(copy, " ,", &save); tok && n < max; tok = strtok_r(NULL, " ,", &save)) {
    if (formats) {
      snd_pcm_format_t f = snd_pcm_format_value(tok);
      if (f == SND_PCM_FORMAT_UNKNOWN) return -1;
      out[n++] = (unsigned)f;
    } else {
      out[n++] = (unsigned)strtoul(tok, NULL, 10);
    }
  }
  return n;
}

SND_PCM_PLUGIN_DEFINE_FUNC(recording) {
  const char *file = NULL, *formats = "S16_LE S32_LE", *rates = "44100 48000";
  int mmap = 1;
  long xrun_at = 0, gone_at = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "file")) snd_config_get_string(n, &file);
    else if (!strcmp(id, "formats")) snd_config_get_string(n, &formats);
    else if (!strcmp(id, "rates")) snd_config_get_string(n, &rates);
    else if (!strcmp(id, "mmap")) mmap = snd_config_get_bool(n) > 0;
    else if (!strcmp(id, "xrun_at")) snd_config_get_integer(n, &xrun_at);
    else if (!strcmp(id, "gone_at")) snd_config_get_integer(n, &gone_at);
    else return -EINVAL;
  }
  if (!file || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  recording_t *r = calloc(1, sizeof *r);
  if (!r) return -ENOMEM;
  r->xrun_at = (snd_pcm_uframes_t)xrun_at;
  r->gone_at = (snd_pcm_uframes_t)gone_at;
  r->out = fopen(file, "ab");
  r->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  if (!r->out || r->timer < 0) {
    if (r->out) fclose(r->out);
    free(r);
    return -EIO;
  }
  r->io.version = SND_PCM_IOPLUG_VERSION;
  r->io.name = "recording test PCM";
  r->io.callback = &callbacks;
  r->io.private_data = r;
  r->io.poll_fd = r->timer;
  r->io.poll_events = POLLIN;
  r->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&r->io, name, stream, mode);
  if (err < 0) {
    fclose(r->out);
    close(r->timer);
    free(r);
    return err;
  }
  unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  unsigned fmt[16], rt[16];
  int nf = parse_list(formats, fmt, 16, 1), nr = parse_list(rates, rt, 16, 0);
  if (nf <= 0 || nr <= 0 ||
      snd_pcm_ioplug_set_param_list(&r->io, SND_PCM_IOPLUG_HW_ACCESS, mmap ? 2 : 1, access) < 0 ||
      snd_pcm_ioplug_set_param_list(&r->io, SND_PCM_IOPLUG_HW_FORMAT, (unsigned)nf, fmt) < 0 ||
      snd_pcm_ioplug_set_param_minmax(&r->io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2) < 0 ||
      snd_pcm_ioplug_set_param_list(&r->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)nr, rt) < 0 ||
      snd_pcm_ioplug_set_param_minmax(&r->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64) < 0 ||
      snd_pcm_ioplug_set_param_minmax(&r->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20) < 0 ||
      snd_pcm_ioplug_set_param_minmax(&r->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 4 << 20) < 0) {
    snd_pcm_ioplug_delete(&r->io);
    return -EINVAL;
  }
  *pcmp = r->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(recording);
