// The speexdsp functions that libdravikclient exports, one entry each:
// return type, name, parameter list, argument list. This is the only list of
// them; the forwarding entry points and the export list are generated from it.
// Entries are meant for an X-macro named DRAVIK_SPEEXDSP_FUNCTION, defined by
// the includer.

// Ring buffer
DRAVIK_SPEEXDSP_FUNCTION(SpeexBuffer *, speex_buffer_init, (int size), (size))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_buffer_destroy, (SpeexBuffer * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_buffer_write, (SpeexBuffer * st, void *data, int len), (st, data, len))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_buffer_writezeros, (SpeexBuffer * st, int len), (st, len))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_buffer_read, (SpeexBuffer * st, void *data, int len), (st, data, len))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_buffer_get_available, (SpeexBuffer * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_buffer_resize, (SpeexBuffer * st, int len), (st, len))

// Echo canceller
DRAVIK_SPEEXDSP_FUNCTION(SpeexEchoState *, speex_echo_state_init, (int frame_size, int filter_length),
                         (frame_size, filter_length))
DRAVIK_SPEEXDSP_FUNCTION(SpeexEchoState *, speex_echo_state_init_mc,
                         (int frame_size, int filter_length, int nb_mic, int nb_speakers),
                         (frame_size, filter_length, nb_mic, nb_speakers))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_echo_state_destroy, (SpeexEchoState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_echo_cancellation,
                         (SpeexEchoState * st, const spx_int16_t *rec, const spx_int16_t *play,
                          spx_int16_t *out),
                         (st, rec, play, out))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_echo_cancel,
                         (SpeexEchoState * st, const spx_int16_t *rec, const spx_int16_t *play,
                          spx_int16_t *out, spx_int32_t *Yout),
                         (st, rec, play, out, Yout))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_echo_capture,
                         (SpeexEchoState * st, const spx_int16_t *rec, spx_int16_t *out), (st, rec, out))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_echo_playback, (SpeexEchoState * st, const spx_int16_t *play),
                         (st, play))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_echo_state_reset, (SpeexEchoState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_echo_ctl, (SpeexEchoState * st, int request, void *ptr),
                         (st, request, ptr))

// Channel decorrelator (declared in speex_echo.h)
DRAVIK_SPEEXDSP_FUNCTION(SpeexDecorrState *, speex_decorrelate_new, (int rate, int channels, int frame_size),
                         (rate, channels, frame_size))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_decorrelate,
                         (SpeexDecorrState * st, const spx_int16_t *in, spx_int16_t *out, int strength),
                         (st, in, out, strength))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_decorrelate_destroy, (SpeexDecorrState * st), (st))

// Jitter buffer
DRAVIK_SPEEXDSP_FUNCTION(JitterBuffer *, jitter_buffer_init, (int step_size), (step_size))
DRAVIK_SPEEXDSP_FUNCTION(void, jitter_buffer_reset, (JitterBuffer * jitter), (jitter))
DRAVIK_SPEEXDSP_FUNCTION(void, jitter_buffer_destroy, (JitterBuffer * jitter), (jitter))
DRAVIK_SPEEXDSP_FUNCTION(void, jitter_buffer_put, (JitterBuffer * jitter, const JitterBufferPacket *packet),
                         (jitter, packet))
DRAVIK_SPEEXDSP_FUNCTION(int, jitter_buffer_get,
                         (JitterBuffer * jitter, JitterBufferPacket *packet, spx_int32_t desired_span,
                          spx_int32_t *start_offset),
                         (jitter, packet, desired_span, start_offset))
DRAVIK_SPEEXDSP_FUNCTION(int, jitter_buffer_get_another, (JitterBuffer * jitter, JitterBufferPacket *packet),
                         (jitter, packet))
DRAVIK_SPEEXDSP_FUNCTION(int, jitter_buffer_get_pointer_timestamp, (JitterBuffer * jitter), (jitter))
DRAVIK_SPEEXDSP_FUNCTION(void, jitter_buffer_tick, (JitterBuffer * jitter), (jitter))
DRAVIK_SPEEXDSP_FUNCTION(void, jitter_buffer_remaining_span, (JitterBuffer * jitter, spx_uint32_t rem),
                         (jitter, rem))
DRAVIK_SPEEXDSP_FUNCTION(int, jitter_buffer_ctl, (JitterBuffer * jitter, int request, void *ptr),
                         (jitter, request, ptr))
DRAVIK_SPEEXDSP_FUNCTION(int, jitter_buffer_update_delay,
                         (JitterBuffer * jitter, JitterBufferPacket *packet, spx_int32_t *start_offset),
                         (jitter, packet, start_offset))

// Preprocessor
DRAVIK_SPEEXDSP_FUNCTION(SpeexPreprocessState *, speex_preprocess_state_init,
                         (int frame_size, int sampling_rate), (frame_size, sampling_rate))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_preprocess_state_destroy, (SpeexPreprocessState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_preprocess_run, (SpeexPreprocessState * st, spx_int16_t *x), (st, x))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_preprocess,
                         (SpeexPreprocessState * st, spx_int16_t *x, spx_int32_t *echo), (st, x, echo))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_preprocess_estimate_update, (SpeexPreprocessState * st, spx_int16_t *x),
                         (st, x))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_preprocess_ctl, (SpeexPreprocessState * st, int request, void *ptr),
                         (st, request, ptr))

// Resampler
DRAVIK_SPEEXDSP_FUNCTION(SpeexResamplerState *, speex_resampler_init,
                         (spx_uint32_t nb_channels, spx_uint32_t in_rate, spx_uint32_t out_rate, int quality,
                          int *err),
                         (nb_channels, in_rate, out_rate, quality, err))
DRAVIK_SPEEXDSP_FUNCTION(SpeexResamplerState *, speex_resampler_init_frac,
                         (spx_uint32_t nb_channels, spx_uint32_t ratio_num, spx_uint32_t ratio_den,
                          spx_uint32_t in_rate, spx_uint32_t out_rate, int quality, int *err),
                         (nb_channels, ratio_num, ratio_den, in_rate, out_rate, quality, err))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_destroy, (SpeexResamplerState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_process_float,
                         (SpeexResamplerState * st, spx_uint32_t channel_index, const float *in,
                          spx_uint32_t *in_len, float *out, spx_uint32_t *out_len),
                         (st, channel_index, in, in_len, out, out_len))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_process_int,
                         (SpeexResamplerState * st, spx_uint32_t channel_index, const spx_int16_t *in,
                          spx_uint32_t *in_len, spx_int16_t *out, spx_uint32_t *out_len),
                         (st, channel_index, in, in_len, out, out_len))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_process_interleaved_float,
                         (SpeexResamplerState * st, const float *in, spx_uint32_t *in_len, float *out,
                          spx_uint32_t *out_len),
                         (st, in, in_len, out, out_len))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_process_interleaved_int,
                         (SpeexResamplerState * st, const spx_int16_t *in, spx_uint32_t *in_len,
                          spx_int16_t *out, spx_uint32_t *out_len),
                         (st, in, in_len, out, out_len))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_set_rate,
                         (SpeexResamplerState * st, spx_uint32_t in_rate, spx_uint32_t out_rate),
                         (st, in_rate, out_rate))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_get_rate,
                         (SpeexResamplerState * st, spx_uint32_t *in_rate, spx_uint32_t *out_rate),
                         (st, in_rate, out_rate))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_set_rate_frac,
                         (SpeexResamplerState * st, spx_uint32_t ratio_num, spx_uint32_t ratio_den,
                          spx_uint32_t in_rate, spx_uint32_t out_rate),
                         (st, ratio_num, ratio_den, in_rate, out_rate))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_get_ratio,
                         (SpeexResamplerState * st, spx_uint32_t *ratio_num, spx_uint32_t *ratio_den),
                         (st, ratio_num, ratio_den))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_set_quality, (SpeexResamplerState * st, int quality),
                         (st, quality))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_get_quality, (SpeexResamplerState * st, int *quality),
                         (st, quality))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_set_input_stride,
                         (SpeexResamplerState * st, spx_uint32_t stride), (st, stride))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_get_input_stride,
                         (SpeexResamplerState * st, spx_uint32_t *stride), (st, stride))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_set_output_stride,
                         (SpeexResamplerState * st, spx_uint32_t stride), (st, stride))
DRAVIK_SPEEXDSP_FUNCTION(void, speex_resampler_get_output_stride,
                         (SpeexResamplerState * st, spx_uint32_t *stride), (st, stride))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_get_input_latency, (SpeexResamplerState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_get_output_latency, (SpeexResamplerState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_skip_zeros, (SpeexResamplerState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(int, speex_resampler_reset_mem, (SpeexResamplerState * st), (st))
DRAVIK_SPEEXDSP_FUNCTION(const char *, speex_resampler_strerror, (int err), (err))
