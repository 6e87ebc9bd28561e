// OpenCL C kernels compiled for gfx701 by clang at build time; their machine
// code is the real-program corpus of the decode benchmark and test.
#define LID __builtin_amdgcn_workitem_id_x()
#define GID (__builtin_amdgcn_workgroup_id_x() * 64 + LID)

__kernel void saxpy(__global float* y, __global const float* x, float a, int n) {
    int i = GID;
    if (i < n) {
        y[i] = a * x[i] + y[i];
    }
}

__kernel void matmul_tiled(__global const float* a, __global const float* b, __global float* c,
                           int n) {
    __local float ta[16][17];
    __local float tb[16][17];
    int row = __builtin_amdgcn_workgroup_id_y() * 16 + __builtin_amdgcn_workitem_id_y();
    int col = __builtin_amdgcn_workgroup_id_x() * 16 + LID;
    float acc = 0.0f;
    for (int t = 0; t < n; t += 16) {
        ta[__builtin_amdgcn_workitem_id_y()][LID] = a[row * n + t + LID];
        tb[__builtin_amdgcn_workitem_id_y()][LID] = b[(t + __builtin_amdgcn_workitem_id_y()) * n + col];
        __builtin_amdgcn_s_barrier();
#pragma unroll
        for (int k = 0; k < 16; ++k) {
            acc = __builtin_fmaf(ta[__builtin_amdgcn_workitem_id_y()][k], tb[k][LID], acc);
        }
        __builtin_amdgcn_s_barrier();
    }
    c[row * n + col] = acc;
}

__kernel void transcendental(__global float4* out, __global const float4* in, int n) {
    int i = GID;
    if (i >= n) {
        return;
    }
    float4 v = in[i];
    float4 r;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        r.x = __builtin_sinf(v.x) * __builtin_cosf(v.y) + __builtin_sqrtf(__builtin_fabsf(v.z));
        r.y = __builtin_exp2f(v.w) - __builtin_log2f(__builtin_fabsf(v.x) + 1.0f);
        r.z = 1.0f / (v.y + 2.0f) / __builtin_sqrtf(__builtin_fabsf(v.w) + 1.0f);
        r.w = __builtin_floorf(v.x) + __builtin_ceilf(v.y) + __builtin_truncf(v.z) + __builtin_rintf(v.w) + (v.x - __builtin_floorf(v.x));
        v = r.yzwx * 0.5f + v;
    }
    out[i] = v;
}

__kernel void integer_mix(__global uint* out, __global const uint* in, uint seed, int n) {
    int i = GID;
    if (i >= n) {
        return;
    }
    uint h = in[i] ^ seed;
#pragma unroll
    for (int k = 0; k < 8; ++k) {
        h ^= h >> 16;
        h *= 0x7feb352dU;
        h ^= h >> 15;
        h *= 0x846ca68bU;
        h = ((h << (k + 3)) | (h >> (29 - k))) + __builtin_popcount(h) + __builtin_clz(h | 1U);
        h = (h & 0xFF00FF00U) | ((h & 0xFFFFFFU) * 7U + 3U);
        h = (h > (h >> 3) ? h : 12345U) + (uint)(((ulong)h * 0x9E3779B9UL) >> 32);
    }
    out[i] = h;
}

__kernel void reduce_sum(__global const float* in, __global float* out, int n) {
    __local float scratch[64];
    float sum = 0.0f;
    for (int i = GID; i < n; i += 64 * 1024) {
        sum += in[i];
    }
    scratch[LID] = sum;
    __builtin_amdgcn_s_barrier();
    for (int s = 32; s > 0; s >>= 1) {
        if (LID < s) {
            scratch[LID] += scratch[LID + s];
        }
        __builtin_amdgcn_s_barrier();
    }
    if (LID == 0) {
        out[__builtin_amdgcn_workgroup_id_x()] = scratch[0];
    }
}

__kernel void histogram(__global const uchar* in, __global volatile uint* bins, int n) {
    __local volatile uint local_bins[256];
    local_bins[LID] = 0;
    local_bins[LID + 64] = 0;
    local_bins[LID + 128] = 0;
    local_bins[LID + 192] = 0;
    __builtin_amdgcn_s_barrier();
    for (int i = GID; i < n; i += 64 * 256) {
        __atomic_fetch_add(&local_bins[in[i]], 1U, __ATOMIC_RELAXED);
    }
    __builtin_amdgcn_s_barrier();
    for (int b = LID; b < 256; b += 64) {
        __atomic_fetch_add(&bins[b], local_bins[b], __ATOMIC_RELAXED);
    }
}

__kernel void doubles(__global double* out, __global const double* in, int n) {
    int i = GID;
    if (i >= n) {
        return;
    }
    double x = in[i];
    double acc = 0.0;
#pragma unroll
    for (int k = 1; k <= 6; ++k) {
        acc = __builtin_fma(acc, x, 1.0 / k) + __builtin_sqrt(__builtin_fabs(x) + k) - __builtin_floor(x * k);
        x = x / (acc + 3.0);
    }
    out[i] = acc + (double)(int)x + (double)(uint)(acc * 2.0);
}

__kernel void branches(__global int* out, __global const int* in, int n) {
    int i = GID;
    if (i >= n) {
        return;
    }
    int v = in[i];
    int r = 0;
    if (v > 100) {
        r = v * 3;
    } else if (v > 10) {
        r = v - 7;
    } else {
        while (v < 10) {
            v += in[(v & 63)];
            r++;
            if (r > 40) {
                break;
            }
        }
    }
    switch (r & 3) {
    case 0:
        r += 11;
        break;
    case 1:
        r ^= 0x55;
        break;
    case 2:
        r = -r;
        break;
    default:
        r <<= 2;
        break;
    }
    out[i] = r;
}

__kernel void halves(__global float* out, __global const half* in, int n) {
    int i = GID;
    if (i >= n) {
        return;
    }
    float f = vload_half(i, in);
    float g = vload_half(i + 1, in);
    vstore_half(f * g + 0.25f, i, (__global half*)out);
}
