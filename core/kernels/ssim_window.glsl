// The SSIM window: a normalised 11-tap Gaussian of standard deviation 1.5, applied separably. Taps outside
// the image are dropped without renormalising (the image counts as zero outside).
const int kSsimRadius = 5;
const float kSsimWeights[6] = float[6](0.26601171, 0.21300554, 0.10936069, 0.036000770, 0.0075987601,
                                       0.0010283800);
const float kSsimC1 = 0.0001;  // 0.01^2
const float kSsimC2 = 0.0009;  // 0.03^2
