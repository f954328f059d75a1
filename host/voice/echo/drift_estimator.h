// The clock drift between the loudspeaker and the microphone, from the trend
// of the echo's delay.
//
// Each measurement is the position of the echo's strongest path (to a small
// fraction of a sample, DelayEstimator's peak) at a time; a straight line
// fitted by least squares, older measurements forgotten over a minute (a
// crystal's drift follows its temperature slowly), gives the rate at which the
// delay moves. A measurement far off the line is held back: confirmed by the
// next one it is a step of the echo path (a new room, a host slipping a few
// samples), and the line continues past the step with the same slope; else it
// is dropped.
#ifndef DRAVIK_HOST_VOICE_ECHO_DRIFT_ESTIMATOR_H
#define DRAVIK_HOST_VOICE_ECHO_DRIFT_ESTIMATOR_H

class DriftEstimator {
   public:
    // Delays in samples at `rate` Hz.
    explicit DriftEstimator(int rate);

    // The delay of the echo's strongest path measured at `seconds` (from any
    // fixed origin, increasing from call to call).
    void add(double seconds, double delay);

    // True once the trend is known to within a quarter of itself, or to
    // within 1 ppm, from six measurements or more spanning 3 s or more: then `ppm` is
    // how much faster the loudspeaker's clock runs than the microphone's, in
    // parts per million (the delay shrinks by ppm / 1e6 samples per sample),
    // within +-1000.
    bool drift(double *ppm) const;

    // True once six measurements or more spanning 3 s or more give the drift
    // to within `ppm` either way (whether drift() says it or not).
    bool settled(double ppm) const;

    // Measurements on the line so far, steps included.
    long measurements() const { return count_; }

   private:
    bool line(double *slope, double *slope_deviation) const;
    bool enough() const;
    void take(double seconds, double delay);

    double rate_;
    double origin_ = 0;  // seconds of the first measurement
    double offset_ = 0;  // the sum of the steps taken, in samples
    // Sums of weights, t, y, t t, t y and y y: t in seconds from origin_, y in samples.
    double s_ = 0, st_ = 0, sy_ = 0, stt_ = 0, sty_ = 0, syy_ = 0;
    double first_ = 0, last_ = 0;  // t of the first and the latest measurement taken
    double last_delay_ = 0;        // y of the latest measurement taken
    long count_ = 0;
    bool held_ = false;  // a measurement off the line waits for the next one
    double held_seconds_ = 0, held_delay_ = 0;
};

#endif
